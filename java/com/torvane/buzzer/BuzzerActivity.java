package com.torvane.buzzer;

/** The buzzer activity's native side: libbuzzer. */
public class BuzzerActivity {
    static {
        System.loadLibrary("buzzer");
    }

    /** Writes the low byte to the buzzer: 0, -1, or minus the open's errno. */
    public native int BuzzerControl(int value);
}
