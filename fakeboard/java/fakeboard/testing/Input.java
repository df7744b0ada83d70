package fakeboard.testing;

import fakeboard.Panel;
import fakeboard.PanelLayout;
import java.util.EnumMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * What a test (or a person on the page) sets on the board, each by the one
 * name the page's inputs, the test API, scenario steps (set-NAME) and the
 * failure messages use, with its range (the board's own, panel.h's) and
 * how it is set. Values are whole numbers in the input's range; a flag is
 * 0 or 1.
 */
public enum Input {
    /** All eight switches at once: bit N is switch N, 0-255. */
    SWITCHES("switches", 0, PanelLayout.SWITCHES),
    /** Flips switch N, 0-7: the switch of bit N (the page's switch=N). */
    SWITCH("switch", 0, Integer.bitCount(PanelLayout.SWITCHES) - 1),
    /** Holds the obstacle at this many cm, 0-200 (it stops drifting). */
    DISTANCE("distance", 0, PanelLayout.MAX_DISTANCE),
    /** 1 lets the obstacle drift by itself, 0 holds it where it is. */
    MOVING("moving", 0, 1),
    /** Holds the board at this heading, 0-359 degrees (it stops turning). */
    HEADING("heading", 0, PanelLayout.HEADINGS - 1),
    /** 1 lets the board turn by itself, 0 holds it at its heading. */
    TURNING("turning", 0, 1);

    /**
     * The inputs the board holds (SWITCH flips one of them), in the order
     * a run sets them before its program starts: a distance holds the
     * drift, so moving comes after it, and turning after the heading.
     */
    public static final List<Input> HELD = List.of(SWITCHES, DISTANCE, MOVING, HEADING, TURNING);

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

    /**
     * Sets the input on the board's panel, its value checked first: the
     * panel's count of inputs after it, which the frame that takes it
     * carries (Panel.inputCount).
     */
    public int setOn(Panel panel, int value) {
        checked(value);
        return switch (this) {
        case SWITCHES -> panel.setSwitches(value);
        case SWITCH -> panel.flipSwitch(value);
        case DISTANCE -> panel.setDistance(value);
        case MOVING -> panel.setMoving(value != 0);
        case HEADING -> panel.setHeading(value);
        case TURNING -> panel.setTurning(value != 0);
        };
    }

    /**
     * The held inputs (by ordinal) after this one is set to value, as the
     * panel's setters leave them: a switch flipped in the switches, a
     * distance or heading held.
     */
    public void setIn(int[] held, int value) {
        switch (this) {
        case SWITCH -> held[SWITCHES.ordinal()] ^= 1 << value;
        case DISTANCE -> {
            held[ordinal()] = value;
            held[MOVING.ordinal()] = 0;
        }
        case HEADING -> {
            held[ordinal()] = value;
            held[TURNING.ordinal()] = 0;
        }
        default -> held[ordinal()] = value;
        }
    }

    /** What the panel holds of each of the held inputs now, a flag as 0 or 1. */
    public static Map<Input, Integer> heldOn(Panel panel) {
        Map<Input, Integer> in = new EnumMap<>(Input.class);
        in.put(SWITCHES, panel.switchesIn());
        in.put(DISTANCE, panel.distanceIn());
        in.put(MOVING, panel.moving() ? 1 : 0);
        in.put(HEADING, panel.headingIn());
        in.put(TURNING, panel.turning() ? 1 : 0);
        return in;
    }

    /** A value as a scenario step writes it: the switches in hex (0x05), a flag as true or false. */
    public String text(int value) {
        return this == SWITCHES ? hex(value) : max == 1 ? String.valueOf(value != 0) : String.valueOf(value);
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
