package fakeboard.testing;

import java.util.Locale;

/**
 * What a test (or a person on the page) sets on the board, each by the one
 * name the page's inputs, the test API, scenario steps (set-NAME) and the
 * failure messages use. Values are whole numbers in the input's range; a
 * flag is 0 or 1.
 */
public enum Input {
    /** All eight switches at once: bit N is switch N, 0-255. */
    SWITCHES("switches", 0, 255),
    /** Flips switch N, 0-7: the switch of bit N (the page's switch=N). */
    SWITCH("switch", 0, 7),
    /** Holds the obstacle at this many cm, 0-200 (it stops drifting). */
    DISTANCE("distance", 0, 200),
    /** 1 lets the obstacle drift by itself, 0 holds it where it is. */
    MOVING("moving", 0, 1),
    /** Holds the board at this heading, 0-359 degrees (it stops turning). */
    HEADING("heading", 0, 359),
    /** 1 lets the board turn by itself, 0 holds it at its heading. */
    TURNING("turning", 0, 1);

    private final String label;
    private final int min, max;

    Input(String label, int min, int max) {
        this.label = label;
        this.min = min;
        this.max = max;
    }

    /** The input's name: "switches", "switch", "distance", ... */
    public String label() {
        return label;
    }

    public int min() {
        return min;
    }

    public int max() {
        return max;
    }

    /** The value, checked against the range; else IllegalArgumentException naming both. */
    public int checked(int value) {
        if (value < min || value > max)
            throw new IllegalArgumentException(label + " takes " + min + " to " + max + ", not " + value);
        return value;
    }

    /** The input of that name, or null. */
    public static Input named(String label) {
        for (Input i : values())
            if (i.label.equals(label))
                return i;
        return null;
    }

    @Override
    public String toString() {
        return label;
    }

    static String hex(int v) {
        return String.format(Locale.ROOT, "0x%02X", v);
    }
}
