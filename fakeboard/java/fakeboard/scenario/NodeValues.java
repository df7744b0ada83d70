package fakeboard.scenario;

import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;
import java.util.regex.PatternSyntaxException;
import org.yaml.snakeyaml.nodes.MappingNode;
import org.yaml.snakeyaml.nodes.Node;
import org.yaml.snakeyaml.nodes.NodeTuple;
import org.yaml.snakeyaml.nodes.ScalarNode;
import org.yaml.snakeyaml.nodes.SequenceNode;
import org.yaml.snakeyaml.nodes.Tag;

/**
 * The values of a scenario file's nodes, each refused at its line where
 * it is not what it should be: YAML's own tags alone, mappings of known
 * keys, text, whole numbers in a range, true or false, durations and
 * patterns.
 */
final class NodeValues {
    private static final Set<Tag> SCALAR_TAGS =
            Set.of(Tag.STR, Tag.INT, Tag.FLOAT, Tag.BOOL, Tag.NULL, Tag.TIMESTAMP);

    private final String file;

    NodeValues(String file) {
        this.file = file;
    }

    NotAScenario refused(Node n, String why) {
        return new NotAScenario(file, n.getStartMark().getLine() + 1, why);
    }

    /**
     * The mapping's entries by key, in order; keys not in allowed (null:
     * any) or given twice are refused.
     */
    Map<String, NodeTuple> mapping(Node n, String expected, Set<String> allowed) throws NotAScenario {
        checkTag(n);
        if (!(n instanceof MappingNode m))
            throw refused(n, expected);
        Map<String, NodeTuple> out = new LinkedHashMap<>();
        for (NodeTuple t : m.getValue()) {
            Node k = t.getKeyNode();
            checkTag(k);
            if (k.getTag().equals(Tag.MERGE))
                throw refused(k, "merge keys (<<) are not taken: write each key out");
            if (!(k instanceof ScalarNode ks) || k.getTag().equals(Tag.NULL))
                throw refused(k, "a key is a plain name");
            String key = ks.getValue();
            if (allowed != null && !allowed.contains(key))
                throw refused(k, "unknown key '" + key + "' (" + expected + ")");
            if (out.put(key, t) != null)
                throw refused(k, "'" + key + "' given twice");
        }
        return out;
    }

    /** Tags a scenario takes: YAML's own scalar, sequence and mapping tags. */
    void checkTag(Node n) throws NotAScenario {
        Tag t = n.getTag();
        boolean ok = n instanceof ScalarNode ? SCALAR_TAGS.contains(t) || t.equals(Tag.MERGE)
                : n instanceof SequenceNode ? t.equals(Tag.SEQ) : t.equals(Tag.MAP);
        if (ok)
            return;
        String v = t.getValue();
        if (v.startsWith(Tag.PREFIX) && v.substring(Tag.PREFIX.length()).contains("."))
            throw refused(n, "the tag !!" + v.substring(Tag.PREFIX.length())
                    + " asks for a Java class; a scenario builds none");
        throw refused(n, "the tag " + (v.startsWith(Tag.PREFIX) ? "!!" + v.substring(Tag.PREFIX.length()) : v)
                + " is not one a scenario takes");
    }

    /** arg, refused at at for why where it is missing or null. */
    Node given(Node at, Node arg, String why) throws NotAScenario {
        if (arg == null || (arg instanceof ScalarNode s && s.getTag().equals(Tag.NULL)))
            throw refused(at, why);
        return arg;
    }

    /** A scalar's text, whatever YAML would have made of it: 90 and yes are text here too. */
    String text(Node n, String what) throws NotAScenario {
        checkTag(n);
        if (!(n instanceof ScalarNode s) || s.getTag().equals(Tag.NULL))
            throw refused(n, what + " takes text" + (n instanceof ScalarNode ? ", not nothing"
                    : ", not a " + (n instanceof SequenceNode ? "list" : "mapping")));
        return s.getValue();
    }

    /** A whole number from min to max: decimal, 0x hex or 0b binary. */
    int number(Node n, String what, int min, int max) throws NotAScenario {
        checkTag(n);
        String range = min == Integer.MIN_VALUE ? "a whole number" : "a number from " + min + " to " + max;
        if (!(n instanceof ScalarNode s) || s.getTag().equals(Tag.NULL))
            throw refused(n, what + " takes " + range);
        String v = s.getValue().strip();
        Long x = s.getTag().equals(Tag.INT) ? integer(v) : null;
        if (x == null)
            throw refused(n, what + " takes " + range + ", not '" + v + "'");
        if (x < min || x > max)
            throw refused(n, what + " takes " + range + ", not " + v);
        return (int) (long) x;
    }

    /** true or false (yes, no, on, off; 1 and 0 too). */
    boolean trueOrFalse(Node n, String what) throws NotAScenario {
        checkTag(n);
        if (n instanceof ScalarNode s && s.getTag().equals(Tag.BOOL)) {
            String v = s.getValue().strip().toLowerCase(Locale.ROOT);
            return v.equals("true") || v.equals("yes") || v.equals("on");
        }
        if (n instanceof ScalarNode s && s.getTag().equals(Tag.INT) && (s.getValue().equals("0")
                || s.getValue().equals("1")))
            return s.getValue().equals("1");
        throw refused(n, what + " takes true or false"
                + (n instanceof ScalarNode s ? ", not '" + s.getValue() + "'" : ""));
    }

    long duration(Node n, String what) throws NotAScenario {
        checkTag(n);
        if (!(n instanceof ScalarNode s) || s.getTag().equals(Tag.NULL))
            throw refused(n, what + " takes a duration: 200ms, 1.5s");
        String[] why = new String[1];
        Long ns = Durations.parse(s.getValue(), why);
        if (ns == null)
            throw refused(n, what + ": " + why[0]);
        return ns;
    }

    Pattern pattern(Node n, String what) throws NotAScenario {
        String s = text(n, what);
        try {
            return Pattern.compile(s);
        } catch (PatternSyntaxException e) {
            throw refused(n, what + ": not a pattern: " + e.getDescription() + " in /" + s + "/");
        }
    }

    /** Decimal, 0x hex or 0b binary; null for any other form. */
    private static Long integer(String v) {
        String t = v.replace("_", "");
        boolean minus = t.startsWith("-");
        if (minus || t.startsWith("+"))
            t = t.substring(1);
        int radix = 10;
        if (t.startsWith("0x") || t.startsWith("0X")) {
            radix = 16;
            t = t.substring(2);
        } else if (t.startsWith("0b") || t.startsWith("0B")) {
            radix = 2;
            t = t.substring(2);
        }
        if (t.isEmpty() || t.length() > 18)
            return null;
        try {
            long x = Long.parseLong(t, radix);
            return minus ? -x : x;
        } catch (NumberFormatException e) {
            return null;
        }
    }
}
