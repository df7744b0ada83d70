package fakeboard.testing;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Locale;
import java.util.TreeSet;
import java.util.regex.Pattern;

/**
 * What the board shows, each by the one name the test API, scenario steps
 * (expect-NAME, wait-NAME), recordings and failure messages use, with the
 * node whose calls a failure lists. A value is an Integer (null where
 * nothing was written yet), a Boolean or a String; text() is how it reads
 * in messages and what a pattern is matched against.
 */
public enum Output {
    /** The GPIO data register: the LED of pin N is lit while bit N is 1. */
    LEDS("leds", Kind.HEX, "/dev/corelamp", 0, 0xFF),
    /** The lit pins, lowest first, blank-separated ("4 5 6 7"), or "none". */
    LIT("lit", Kind.PINS, "/dev/corelamp"),
    /** Whether the last byte written to the buzzer was nonzero. */
    BUZZER("buzzer", Kind.FLAG, "/dev/buzzer"),
    /** What a read of the switches gives, 0-255. */
    SWITCHES("switches", Kind.HEX, "/dev/togglebank", Input.SWITCHES.min(), Input.SWITCHES.max()),
    /** The last value written to the segment display; null before any. */
    SEGMENT("segment", Kind.NUMBER, "/dev/segment"),
    /** The last value written to the digit display; null before any. */
    DIGITS("digits", Kind.NUMBER, "/dev/boarddigit"),
    /** The dot-matrix's last text: up to the first 64 bytes written, as UTF-8. */
    DOTS("dots", Kind.TEXT, "/dev/pixelgrid"),
    /** What a read of the proximity sensor gives, cm. */
    DISTANCE("distance", Kind.NUMBER, "/dev/proximity", Input.DISTANCE.min(), Input.DISTANCE.max()),
    /** The LCD's first line: its 16 shown columns, trailing blanks left out. */
    LCD_LINE1("lcd-line1", Kind.TEXT, "/dev/charpanel"),
    /** The LCD's second line, likewise. */
    LCD_LINE2("lcd-line2", Kind.TEXT, "/dev/charpanel"),
    /** The LCD's next cell: 0-39 on line 1, 40-79 on line 2. */
    LCD_CURSOR("lcd-cursor", Kind.NUMBER, "/dev/charpanel", 0, 2 * Output.LCD_CELLS - 1),
    LCD_DISPLAY("lcd-display", Kind.FLAG, "/dev/charpanel"),
    LCD_CURSOR_ON("lcd-cursor-on", Kind.FLAG, "/dev/charpanel"),
    LCD_BLINK("lcd-blink", Kind.FLAG, "/dev/charpanel"),
    /** What the compass reports, degrees. */
    HEADING("heading", Kind.NUMBER, "/dev/magsense_sensor", Input.HEADING.min(), Input.HEADING.max()),
    /** The five calibration words in use, four hex digits each ("0031 ffd2 0107 03e8 8000"). */
    WORDS("words", Kind.TEXT, "/dev/magsense_sensor"),
    /**
     * What the app sent on the serial line while the test held the far
     * end, from after the text the last serial wait found: a stream, so a
     * wait on it finds the text (or pattern) and goes past it.
     */
    SERIAL("serial", Kind.TEXT, null);

    /** Cells of an LCD line, of which the first LCD_COLUMNS are shown. */
    static final int LCD_CELLS = 40, LCD_COLUMNS = 16;
    /** The dot-matrix shows up to this many bytes of the last text written. */
    static final int DOTS_BYTES = 64;
    private static final Pattern WORDS_FORM = Pattern.compile("[0-9a-f]{4}( [0-9a-f]{4}){4}");
    /** What an LCD cell shows that is no printable ASCII. */
    static final char UNPRINTABLE = '\u00b7';

    /** How an output's values are compared and read. */
    public enum Kind {
        /** An Integer, read as decimal. */
        NUMBER,
        /** An Integer, read as hex (0x08). */
        HEX,
        /** A Boolean. */
        FLAG,
        /** A String. */
        TEXT,
        /** Pins as text; a single pin may be given as a number. */
        PINS
    }

    private final String label;
    private final Kind kind;
    private final String node;
    /** A number's range: what the board can show. */
    private final int min, max;

    Output(String label, Kind kind, String node) {
        this(label, kind, node, Integer.MIN_VALUE, Integer.MAX_VALUE);
    }

    Output(String label, Kind kind, String node, int min, int max) {
        this.label = label;
        this.kind = kind;
        this.node = node;
        this.min = min;
        this.max = max;
    }

    /** The output's name: "leds", "lcd-line1", ... */
    public String label() {
        return label;
    }

    public Kind kind() {
        return kind;
    }

    /** The node whose calls bear on it; null for the serial line (its path is the board's). */
    public String node() {
        return node;
    }

    /** The output of that name, or null. */
    public static Output named(String label) {
        for (Output o : values())
            if (o.label.equals(label))
                return o;
        return null;
    }

    /**
     * An expected value in the form this output's values take (pins
     * sorted, a number as Integer); IllegalArgumentException for a value
     * of another type, or one the output never shows (a wait for it could
     * never hold).
     */
    public Object normalized(Object expected) {
        switch (kind) {
        case NUMBER, HEX -> {
            if (expected == null && (this == SEGMENT || this == DIGITS))
                return null;
            if (expected instanceof Integer || expected instanceof Short || expected instanceof Byte
                    || expected instanceof Long l && l == l.intValue())
                return canShow(((Number) expected).intValue());
        }
        case FLAG -> {
            if (expected instanceof Boolean)
                return expected;
        }
        case TEXT -> {
            if (expected instanceof CharSequence)
                return canShow(expected.toString());
        }
        case PINS -> {
            if (expected instanceof Integer n && n >= 0 && n <= 7)
                return n.toString();
            if (expected instanceof CharSequence s)
                return pins(s.toString());
        }
        }
        throw new IllegalArgumentException(label + " takes " + takes() + ", not "
                + (expected == null ? "nothing" : expected.getClass().getSimpleName() + " " + expected));
    }

    /** A number the output can show, else IllegalArgumentException saying what it shows. */
    private Integer canShow(int n) {
        if (n < min || n > max)
            throw new IllegalArgumentException(label + " shows " + text(min) + " to " + text(max) + ", never "
                    + text(n));
        return n;
    }

    /** A text the output can show, else IllegalArgumentException saying what it shows. */
    private String canShow(String t) {
        String never = never(t);
        if (never != null)
            throw new IllegalArgumentException(label + " shows " + never);
        return t;
    }

    /** What the output shows, when it never shows t; else null. */
    private String never(String t) {
        switch (this) {
        case DOTS -> {
            int bytes = dotsBytes(t);
            if (bytes > DOTS_BYTES)
                return "at most " + DOTS_BYTES + " bytes of text (UTF-8), never " + bytes;
        }
        case LCD_LINE1, LCD_LINE2 -> {
            if (t.length() > LCD_COLUMNS)
                return "its " + LCD_COLUMNS + " columns, never " + t.length() + " characters";
            if (!t.equals(t.stripTrailing()))
                return "its columns with trailing blanks left out: " + quoted(t.stripTrailing()) + ", not "
                        + quoted(t);
            if (t.chars().anyMatch(c -> (c < 0x20 || c >= 0x7F) && c != UNPRINTABLE))
                return "printable ASCII, and " + UNPRINTABLE + " for a cell that is not; not " + quoted(t);
        }
        case WORDS -> {
            if (!WORDS_FORM.matcher(t).matches())
                return "five words of four lowercase hex digits, \"0031 ffd2 0107 03e8 8000\"; not "
                        + quoted(t);
        }
        default -> {}
        }
        return null;
    }

    /** The fewest bytes written that the dot-matrix shows as t: a U+FFFD may stand for one bad byte. */
    private static int dotsBytes(String t) {
        if (t.length() > DOTS_BYTES)
            return t.length();
        return t.codePoints()
                .map(c -> c == 0xFFFD ? 1 : Character.toString(c).getBytes(StandardCharsets.UTF_8).length).sum();
    }

    /** What the output's values are, for a message. */
    public String takes() {
        return switch (kind) {
        case NUMBER, HEX -> this == SEGMENT || this == DIGITS ? "a whole number (or none)" : "a whole number";
        case FLAG -> "true or false";
        case TEXT -> "text";
        case PINS -> "pins 0-7 as text (\"3 4\") or \"none\"";
        };
    }

    /** A value as messages show it: hex as 0x08, text quoted, no value as none. */
    public String text(Object value) {
        if (value == null)
            return "none";
        return switch (kind) {
        case HEX -> Input.hex((Integer) value);
        case TEXT -> quoted(value.toString());
        default -> value.toString();
        };
    }

    /** What a pattern is matched against: the value as text, unquoted. */
    public String plain(Object value) {
        if (value == null)
            return "none";
        return kind == Kind.HEX ? Input.hex((Integer) value) : value.toString();
    }

    /** A byte as the board shows it on the LCD and the page: printable ASCII as itself, any other as UNPRINTABLE. */
    public static char shownAs(int b) {
        return b >= 0x20 && b < 0x7F ? (char) b : UNPRINTABLE;
    }

    /** An LCD line's LCD_COLUMNS shown columns, each cell as shownAs gives it, trailing blanks kept. */
    public static String lcdColumns(byte[] cells) {
        StringBuilder s = new StringBuilder(LCD_COLUMNS);
        for (int c = 0; c < LCD_COLUMNS; c++)
            s.append(shownAs(cells[c] & 0xFF));
        return s.toString();
    }

    /** The lit pins of an LED data register, as LIT reads. */
    static String litPins(int register) {
        StringBuilder s = new StringBuilder();
        for (int pin = 0; pin < 8; pin++)
            if ((register >> pin & 1) != 0)
                s.append(s.length() == 0 ? "" : " ").append(pin);
        return s.length() == 0 ? "none" : s.toString();
    }

    private String pins(String s) {
        String t = s.trim();
        if (t.isEmpty() || t.equals("none"))
            return "none";
        TreeSet<Integer> set = new TreeSet<>();
        for (String p : t.split("[\\s,]+")) {
            if (!p.matches("[0-7]"))
                throw new IllegalArgumentException(label + " takes " + takes() + ", not \"" + s + "\"");
            set.add(Integer.parseInt(p));
        }
        StringBuilder b = new StringBuilder();
        for (int p : set)
            b.append(b.length() == 0 ? "" : " ").append(p);
        return b.toString();
    }

    /** Text in double quotes, CR, LF, tab, quote and backslash escaped, other controls as \\xNN. */
    static String quoted(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            switch (c) {
            case '\r' -> b.append("\\r");
            case '\n' -> b.append("\\n");
            case '\t' -> b.append("\\t");
            case '"' -> b.append("\\\"");
            case '\\' -> b.append("\\\\");
            default -> {
                if (c < 0x20 || c == 0x7f)
                    b.append(String.format(Locale.ROOT, "\\x%02x", (int) c));
                else
                    b.append(c);
            }
            }
        }
        return b.append('"').toString();
    }

    @Override
    public String toString() {
        return label;
    }

    /** Every name, for a message listing them. */
    public static String labels() {
        return String.join(", ", Arrays.stream(values()).map(Output::label).toList());
    }
}
