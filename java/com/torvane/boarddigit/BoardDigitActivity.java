package com.torvane.boarddigit;

/** The board digit display activity's native side: libboarddigit. */
public class BoardDigitActivity {
    static {
        System.loadLibrary("boarddigit");
    }

    /** Hands the display a 32-bit value; always 0 (a missing node ends the process). */
    public native int SegmentControl(int value);
}
