package fakeboard.scenario;

import java.math.BigDecimal;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** A duration as a scenario writes it: a number and its unit, 200ms, 1.5s, 2min or 1h. */
final class Durations {
    private static final Pattern FORM = Pattern.compile("([0-9]+(?:\\.[0-9]+)?)(ms|s|min|h)");
    /** Longer is a typo, and past it the nanoseconds would overflow soon. */
    static final long MAX_NS = 24L * 3600 * 1_000_000_000L;

    private Durations() {}

    /** The duration in nanoseconds, or null with why in why[0]. */
    static Long parse(String text, String[] why) {
        String t = text.strip();
        Matcher m = FORM.matcher(t);
        if (!m.matches()) {
            why[0] = t.startsWith("-") ? "a duration is never negative: " + t
                    : t.matches("[+-]?[0-9.]+") ? "a duration needs its unit: " + t + "ms or " + t + "s"
                    : "not a duration: '" + t + "' (200ms, 1.5s, 2min, 1h)";
            return null;
        }
        long unit = switch (m.group(2)) {
        case "ms" -> 1_000_000L;
        case "s" -> 1_000_000_000L;
        case "min" -> 60_000_000_000L;
        default -> 3600_000_000_000L;
        };
        BigDecimal ns = new BigDecimal(m.group(1)).multiply(BigDecimal.valueOf(unit));
        if (ns.compareTo(BigDecimal.valueOf(MAX_NS)) > 0) {
            why[0] = t + " is over 24 h, the longest a duration may be";
            return null;
        }
        return ns.longValue();
    }

    /** How a step's line shows one: 200ms, 1.5s. */
    static String show(long ns) {
        if (ns % 1_000_000_000L == 0)
            return ns / 1_000_000_000L + "s";
        if (ns < 1_000_000_000L)
            return BigDecimal.valueOf(ns, 6).stripTrailingZeros().toPlainString() + "ms";
        return BigDecimal.valueOf(ns, 9).stripTrailingZeros().toPlainString() + "s";
    }
}
