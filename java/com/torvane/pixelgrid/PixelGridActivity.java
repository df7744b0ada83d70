package com.torvane.pixelgrid;

/** The dot-matrix activity's native side: libpixelgrid. */
public class PixelGridActivity {
    static {
        System.loadLibrary("pixelgrid");
    }

    /** Shows the text's bytes on the display; always 0 (a missing node ends the process). */
    public native int PixelGridControl(String data);
}
