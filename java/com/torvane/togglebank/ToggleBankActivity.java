package com.torvane.togglebank;

/**
 * The DIP-switch activity's native side: libtogglebank. The library holds
 * one process-wide descriptor from Open (or the first GetValue) to Close,
 * so calls are made from one thread at a time.
 */
public class ToggleBankActivity {
    static {
        System.loadLibrary("togglebank");
    }

    /** Opens the switch bank: the descriptor, or minus the open's errno. */
    public native int Open();

    /** The switches' 32-bit value; -1 for a failed read, or minus the open's errno. */
    public native int GetValue();

    /** Lets the switch bank go; always 0. */
    public native int Close();
}
