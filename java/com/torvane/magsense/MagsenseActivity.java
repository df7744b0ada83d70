package com.torvane.magsense;

/**
 * The compass activity's native side: libmagsense. The calibration is
 * kept in the file /etc/compass_cal_data.txt, across processes; call
 * from one thread at a time.
 */
public class MagsenseActivity {
    static {
        System.loadLibrary("magsense");
    }

    /**
     * Hands the stored calibration to the sensor and reads the heading:
     * 0 to 65535; -1 when the sensor's node will not open; -2 when there is
     * no calibration file or it does not hold five values.
     */
    public native int MagsenseControl();

    /**
     * Has the sensor calibrate itself and stores its words: 0 when stored;
     * -1 when the sensor's node will not open; -3 when the calibration file
     * cannot be written, the earlier one then kept as it was.
     */
    public native int MagsenseCal();
}
