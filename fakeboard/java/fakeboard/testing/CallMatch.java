package fakeboard.testing;

import fakeboard.CallsFile;
import java.util.ArrayList;
import java.util.List;
import java.util.regex.Pattern;

/**
 * A decoded call a test waits for: on a node, of an operation (open,
 * read, write, ioctl, close; null for any), whose decoded text holds a
 * pattern (null for any), refused or not (null for either).
 *
 * <pre>CallMatch.on("/dev/corelamp").op("write").text("pins 3 lit").refused(false)</pre>
 */
public record CallMatch(String node, String op, Pattern text, Boolean refused) {
    public CallMatch {
        if (node == null || node.isEmpty())
            throw new IllegalArgumentException("a call is waited for on a node");
        if (op != null && !List.of(CallsFile.OPS).subList(1, CallsFile.OPS.length).contains(op))
            throw new IllegalArgumentException("no operation " + op + ": open, read, write, ioctl or close");
    }

    /** Any call on the node. */
    public static CallMatch on(String node) {
        return new CallMatch(node, null, null, null);
    }

    public CallMatch op(String op) {
        return new CallMatch(node, op, text, refused);
    }

    /** A pattern (java.util.regex) found anywhere in the call's decoded text. */
    public CallMatch text(String regex) {
        return new CallMatch(node, op, Pattern.compile(regex), refused);
    }

    public CallMatch refused(Boolean r) {
        return new CallMatch(node, op, text, r);
    }

    public boolean matches(CallsFile.Call c) {
        return c.node().equals(node) && (op == null || c.op().equals(op))
                && (text == null || text.matcher(c.text()).find())
                && (refused == null || c.refused() == refused);
    }

    /** As messages show it: a call on /dev/corelamp: write, text ~ /pins 3/, not refused. */
    @Override
    public String toString() {
        List<String> parts = new ArrayList<>();
        if (op != null)
            parts.add(op);
        if (text != null)
            parts.add("text ~ /" + text.pattern() + "/");
        if (refused != null)
            parts.add(refused ? "refused" : "not refused");
        return "a call on " + node + (parts.isEmpty() ? "" : ": " + String.join(", ", parts));
    }
}
