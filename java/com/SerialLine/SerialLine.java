package com.SerialLine;

/**
 * The serial line's native side: libSerialLine. open hands back the
 * descriptor of the device the app names; the app owns it, passes it to
 * every later call and ends it with close. The library keeps nothing
 * between calls, so any thread may call it.
 */
public class SerialLine {
    static {
        System.loadLibrary("SerialLine");
    }

    /**
     * Opens the device at one of the twenty speeds (decimal text) with raw
     * line settings; vtime and vmin (low 8 bits) set how reads wait. The
     * descriptor, -1 when the device will not open (a line on standard
     * error names it), -2 for a speed the line does not run at.
     */
    public native int open(String path, String speed, int vtime, int vmin);

    /** Closes the descriptor: 0, or -1. */
    public native int close(int fd);

    /**
     * Sends the first count bytes of the text's modified UTF-8 form (at
     * most all of them): the bytes written, or -1.
     */
    public native int write(int fd, String data, int count);

    /**
     * One read of at most count (up to 2999) bytes, as text up to the first
     * zero byte; a byte that is not text arrives as U+FFFD. Empty when
     * nothing came or the read failed.
     */
    public native String read(int fd, int count);

    /**
     * Sends the low 8 bits of the first count elements (at most 256 and the
     * array's length): the bytes written, or -1.
     */
    public native int writebin(int fd, char[] data, int count);

    /**
     * One read of at most count bytes (at most 256 and the array's length)
     * into the first elements, one byte each: the bytes received, or -1.
     */
    public native int readbin(int fd, char[] data, int count);

    /** 1 when input is waiting within 5 ms, else 0. */
    public native int isInput(int fd);
}
