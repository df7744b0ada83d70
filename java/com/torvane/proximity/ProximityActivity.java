package com.torvane.proximity;

/** The proximity activity's native side: libproximity. */
public class ProximityActivity {
    static {
        System.loadLibrary("proximity");
    }

    /** The mean of the middle three of eleven samples; -1 when the node will not open. */
    public native int getProximityValue();
}
