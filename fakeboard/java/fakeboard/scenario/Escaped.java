package fakeboard.scenario;

/**
 * Text that came from a program or a file (a scenario's name, a step, what
 * the board showed), as it may be shown: on a terminal without a control
 * character that would steer it (an escape sequence that retitles the
 * window, a carriage return that overwrites the line), and in XML without
 * what XML 1.0 cannot hold.
 */
public final class Escaped {
    private Escaped() {}

    /** Control characters (C0 but tab and line feed, DEL, C1) as \xNN. */
    public static String forTerminal(String s) {
        StringBuilder b = null;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            boolean control = c < 0x20 && c != '\t' && c != '\n' || c >= 0x7F && c <= 0x9F;
            if (control && b == null)
                b = new StringBuilder(s.length() + 8).append(s, 0, i);
            if (control)
                b.append(String.format("\\x%02x", (int) c));
            else if (b != null)
                b.append(c);
        }
        return b == null ? s : b.toString();
    }

    /**
     * What XML 1.0 holds no character for (C0 but tab, line feed and
     * carriage return; a lone surrogate; U+FFFE, U+FFFF) as \xNN or \\uNNNN.
     */
    public static String forXml(String s) {
        StringBuilder b = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            boolean pair = Character.isHighSurrogate(c) && i + 1 < s.length()
                    && Character.isLowSurrogate(s.charAt(i + 1));
            if (pair) {
                b.append(c).append(s.charAt(++i));
            } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                b.append(String.format("\\x%02x", (int) c));
            } else if (Character.isSurrogate(c) || c == 0xFFFE || c == 0xFFFF) {
                b.append(String.format("\\u%04x", (int) c));
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }
}
