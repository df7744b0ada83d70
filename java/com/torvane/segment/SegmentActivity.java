package com.torvane.segment;

/** The segment display activity's native side: libdigitrow. */
public class SegmentActivity {
    static {
        System.loadLibrary("digitrow");
    }

    /** Hands the display a 32-bit value; always 0 (a missing node ends the process). */
    public native int SegmentControl(int value);

    /** Passes a command number to the display's driver; always 0. */
    public native int SegmentIOControl(int command);
}
