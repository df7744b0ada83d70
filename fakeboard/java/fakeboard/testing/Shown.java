package fakeboard.testing;

import fakeboard.Panel;
import java.nio.charset.StandardCharsets;
import java.util.EnumMap;
import java.util.Locale;
import java.util.Map;

/**
 * The board's outputs as one of its publications showed them (all but
 * the serial line, which is a stream: Board.serialText()). A home makes
 * one from what it reads; frame numbers the board's publications in the
 * order made, so a wait can take each in turn.
 */
public final class Shown {
    private final long frame, tNs;
    private final EnumMap<Output, Object> values;

    /** values: each output but SERIAL, normalized as Output.normalized gives it; tNs on System.nanoTime()'s clock. */
    public Shown(long frame, long tNs, Map<Output, Object> values) {
        this.frame = frame;
        this.tNs = tNs;
        this.values = new EnumMap<>(values);
        this.values.remove(Output.SERIAL);
    }

    /**
     * The outputs a frame of the board shows: the one reading of them,
     * which the test API, the recorder and the page share.
     */
    public static Shown of(Panel.Snapshot b) {
        EnumMap<Output, Object> v = new EnumMap<>(Output.class);
        v.put(Output.LEDS, b.gpioDat);
        v.put(Output.LIT, Output.litPins(b.gpioDat));
        v.put(Output.BUZZER, b.buzzer != 0);
        v.put(Output.SWITCHES, b.switches);
        v.put(Output.SEGMENT, b.segmentLen > 0 ? b.segment : null);
        v.put(Output.DIGITS, b.digitsLen > 0 ? b.digits : null);
        v.put(Output.DOTS, new String(b.dots, StandardCharsets.UTF_8));
        v.put(Output.DISTANCE, b.distance);
        v.put(Output.LCD_LINE1, Output.lcdColumns(b.lcd[0]).stripTrailing());
        v.put(Output.LCD_LINE2, Output.lcdColumns(b.lcd[1]).stripTrailing());
        v.put(Output.LCD_CURSOR, b.cursor);
        v.put(Output.LCD_DISPLAY, b.display);
        v.put(Output.LCD_CURSOR_ON, b.cursorOn);
        v.put(Output.LCD_BLINK, b.blink);
        v.put(Output.HEADING, b.heading);
        StringBuilder words = new StringBuilder();
        for (int w : b.inUse)
            words.append(words.length() == 0 ? "" : " ").append(String.format(Locale.ROOT, "%04x", w));
        v.put(Output.WORDS, words.toString());
        return new Shown(Integer.toUnsignedLong(b.number), b.tNs, v);
    }

    /** The board's publication this is. */
    public long frame() {
        return frame;
    }

    /** When the board published it, on System.nanoTime()'s clock. */
    public long tNs() {
        return tNs;
    }

    /** An output's value; IllegalArgumentException for SERIAL. */
    public Object get(Output o) {
        if (o == Output.SERIAL)
            throw new IllegalArgumentException("the serial line is a stream: Board.serialText()");
        return values.get(o);
    }

    public int leds() {
        return (Integer) values.get(Output.LEDS);
    }

    /** The lit pins, "4 5 6 7" or "none". */
    public String lit() {
        return (String) values.get(Output.LIT);
    }

    public boolean buzzer() {
        return (Boolean) values.get(Output.BUZZER);
    }

    public int switches() {
        return (Integer) values.get(Output.SWITCHES);
    }

    /** null before any write. */
    public Integer segment() {
        return (Integer) values.get(Output.SEGMENT);
    }

    /** null before any write. */
    public Integer digits() {
        return (Integer) values.get(Output.DIGITS);
    }

    public String dots() {
        return (String) values.get(Output.DOTS);
    }

    public int distance() {
        return (Integer) values.get(Output.DISTANCE);
    }

    /** Line 1 or 2: its 16 shown columns, trailing blanks left out. */
    public String lcdLine(int line) {
        if (line != 1 && line != 2)
            throw new IllegalArgumentException("the LCD has lines 1 and 2, not " + line);
        return (String) values.get(line == 1 ? Output.LCD_LINE1 : Output.LCD_LINE2);
    }

    public int lcdCursor() {
        return (Integer) values.get(Output.LCD_CURSOR);
    }

    public boolean lcdDisplay() {
        return (Boolean) values.get(Output.LCD_DISPLAY);
    }

    public boolean lcdCursorOn() {
        return (Boolean) values.get(Output.LCD_CURSOR_ON);
    }

    public boolean lcdBlink() {
        return (Boolean) values.get(Output.LCD_BLINK);
    }

    public int heading() {
        return (Integer) values.get(Output.HEADING);
    }

    /** The calibration words in use, "0031 ffd2 0107 03e8 8000". */
    public String words() {
        return (String) values.get(Output.WORDS);
    }

    /** Each output as messages show it, one "name value" a line. */
    @Override
    public String toString() {
        StringBuilder s = new StringBuilder();
        values.forEach((o, v) -> s.append(o.label()).append(' ').append(o.text(v)).append('\n'));
        return s.toString();
    }
}
