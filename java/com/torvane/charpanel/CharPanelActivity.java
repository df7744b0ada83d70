package com.torvane.charpanel;

/**
 * The character LCD activity's native side: libcharpanel. Every command
 * carries the library's one command block, so the flags and the position
 * set by one call travel with every later one; call from one thread at a
 * time. Failures are negative results: minus the open's errno, or -1 from
 * the driver.
 */
public class CharPanelActivity {
    static {
        System.loadLibrary("charpanel");
    }

    /**
     * Writes the first line at position 0 and the second at 40; the second
     * line's write result. With either string null nothing is sent and the
     * result is negative.
     */
    public native int CharPanelOut(String first, String second);

    /** Blink on (non-zero) or off, sent with the display and cursor flags. */
    public native int IOCtlBlink(int on);

    /** Cursor on (non-zero) or off, sent with the display and blink flags. */
    public native int IOCtlCursor(int on);

    /** Display on (non-zero) or off, sent with the cursor and blink flags. */
    public native int IOCtlDisplay(int on);

    public native int IOCtlReturnHome();

    public native int IOCtlClear();

    /** Where the next IOCtlWriteByte starts: 0 is line 1, 40 line 2; low 8 bits. */
    public native int IOCtlPos(int position);

    /** The text's bytes one by one from the position last set; negative for null. */
    public native int IOCtlWriteByte(String text);
}
