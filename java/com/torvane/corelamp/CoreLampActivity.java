package com.torvane.corelamp;

/** The LED activity's native side: libcorelamp. */
public class CoreLampActivity {
    static {
        System.loadLibrary("corelamp");
    }

    /** Sets the eight LEDs from the low byte: 0, -1, or minus the open's errno. */
    public native int LEDControl(int value);
}
