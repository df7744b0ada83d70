package fakeboard.scenario;

import fakeboard.CallsFile;
import fakeboard.testing.Board;
import fakeboard.testing.CallMatch;
import fakeboard.testing.Input;
import fakeboard.testing.Output;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;
import java.util.regex.PatternSyntaxException;
import org.yaml.snakeyaml.LoaderOptions;
import org.yaml.snakeyaml.composer.Composer;
import org.yaml.snakeyaml.error.Mark;
import org.yaml.snakeyaml.error.MarkedYAMLException;
import org.yaml.snakeyaml.error.YAMLException;
import org.yaml.snakeyaml.events.AliasEvent;
import org.yaml.snakeyaml.events.CollectionEndEvent;
import org.yaml.snakeyaml.events.CollectionStartEvent;
import org.yaml.snakeyaml.events.Event;
import org.yaml.snakeyaml.events.ScalarEvent;
import org.yaml.snakeyaml.nodes.MappingNode;
import org.yaml.snakeyaml.nodes.Node;
import org.yaml.snakeyaml.nodes.NodeTuple;
import org.yaml.snakeyaml.nodes.ScalarNode;
import org.yaml.snakeyaml.nodes.SequenceNode;
import org.yaml.snakeyaml.nodes.Tag;
import org.yaml.snakeyaml.parser.Parser;
import org.yaml.snakeyaml.parser.ParserImpl;
import org.yaml.snakeyaml.reader.StreamReader;
import org.yaml.snakeyaml.resolver.Resolver;

/**
 * Loads a scenario file: YAML composed into nodes, never constructed, so
 * no document builds an object of any class, and every step keeps its
 * line. A file that does not load is refused with its line: too large,
 * not UTF-8, not YAML, nested too deep, too many aliases or too much
 * text made by them, a tag, an unknown key or step, a value of the wrong
 * type or out of range, an expectation its output never shows, a bad
 * duration.
 */
public final class ScenarioFile {
    /** Larger files are refused before they are parsed. */
    public static final int MAX_BYTES = 1 << 20;
    /** Sequences and mappings within each other; a scenario needs four. */
    static final int MAX_DEPTH = 16;
    /** Aliases of a sequence or mapping: a few reused call patterns, never a bomb. */
    static final int MAX_ALIASES = 16;
    /** Characters of text a file may make, its aliases expanded: no more than its size allows without them. */
    static final long MAX_TEXT = MAX_BYTES;
    /** A wait's timeout when its step gives none: the test API's. */
    public static final long DEFAULT_TIMEOUT_NS = Board.TIMEOUT.toNanos();

    private static final Set<Tag> SCALAR_TAGS =
            Set.of(Tag.STR, Tag.INT, Tag.FLOAT, Tag.BOOL, Tag.NULL, Tag.TIMESTAMP);

    private final String file;

    private ScenarioFile(String file) {
        this.file = file;
    }

    /** The scenario in the file at path (as given, for the messages). */
    public static Scenario load(String path) throws NotAScenario {
        ScenarioFile f = new ScenarioFile(path);
        byte[] bytes;
        try (InputStream in = Files.newInputStream(Path.of(path))) {
            bytes = in.readNBytes(MAX_BYTES + 1);
        } catch (NoSuchFileException e) {
            throw new NotAScenario(path, 0, "no such file");
        } catch (AccessDeniedException e) {
            throw new NotAScenario(path, 0, "permission denied");
        } catch (IOException | java.nio.file.InvalidPathException e) {
            throw new NotAScenario(path, 0, "cannot read it: " + e.getMessage());
        }
        if (bytes.length > MAX_BYTES)
            throw new NotAScenario(path, lineAt(bytes, MAX_BYTES),
                    "the file is larger than 1 MiB; a scenario is read up to that");
        return f.scenario(bytes);
    }

    /** The line, from 1, of the byte at offset. */
    private static int lineAt(byte[] b, int offset) {
        int line = 1;
        for (int i = 0; i < offset && i < b.length; i++)
            if (b[i] == '\n')
                line++;
        return line;
    }

    private Scenario scenario(byte[] bytes) throws NotAScenario {
        String text;
        CharsetDecoder utf8 = StandardCharsets.UTF_8.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT).onUnmappableCharacter(CodingErrorAction.REPORT);
        ByteBuffer in = ByteBuffer.wrap(bytes);
        CharBuffer out = CharBuffer.allocate(bytes.length);
        if (utf8.decode(in, out, true).isError())
            throw new NotAScenario(file, lineAt(bytes, in.position()), "not UTF-8 text");
        out.flip();
        text = out.toString();
        Node root;
        try {
            LoaderOptions o = new LoaderOptions();
            o.setCodePointLimit(MAX_BYTES);
            o.setMaxAliasesForCollections(MAX_ALIASES);
            o.setNestingDepthLimit(MAX_DEPTH + 1);
            o.setAllowRecursiveKeys(false);
            Parser watched = new Watched(new ParserImpl(new StreamReader(text), o));
            root = new Composer(watched, new Resolver(), o).getSingleNode();
        } catch (Limit e) {
            throw new NotAScenario(file, e.mark.getLine() + 1, e.getMessage());
        } catch (MarkedYAMLException e) {
            Mark m = e.getProblemMark() != null ? e.getProblemMark() : e.getContextMark();
            String why = e.getProblem() != null ? e.getProblem() : e.getContext();
            throw new NotAScenario(file, m == null ? 1 : m.getLine() + 1, "not YAML: " + why);
        } catch (YAMLException e) {
            throw new NotAScenario(file, 1, "not YAML: " + e.getMessage());
        }
        if (root == null)
            throw new NotAScenario(file, 1, "an empty file: a scenario has steps:");
        return scenario(root);
    }

    /** A limit the parser's events passed, where. */
    private static final class Limit extends RuntimeException {
        private static final long serialVersionUID = 1L;
        final transient Mark mark;

        Limit(Mark mark, String why) {
            super(why);
            this.mark = mark;
        }
    }

    /**
     * The parser's events, with the nesting depth, the aliases of
     * collections and the text the file makes counted as they come, so
     * that a limit is refused at its line (the composer's own limits say no
     * line), an alias inside the collection it names makes no loop, and
     * aliases of text cannot multiply a small file.
     */
    private static final class Watched implements Parser {
        private final Parser parser;
        /** The open collections' anchors ("" for none) and the text made before each began. */
        private final ArrayDeque<String> open = new ArrayDeque<>();
        private final ArrayDeque<Long> began = new ArrayDeque<>();
        private final Set<String> collections = new HashSet<>();
        /** The text each anchor's node makes, its own aliases expanded. */
        private final Map<String, Long> made = new HashMap<>();
        private int aliases;
        /** The text the file has made so far, each alias counted as the text it names. */
        private long text;

        Watched(Parser parser) {
            this.parser = parser;
        }

        @Override
        public boolean checkEvent(Event.ID id) {
            return parser.checkEvent(id);
        }

        @Override
        public Event peekEvent() {
            return parser.peekEvent();
        }

        @Override
        public Event getEvent() {
            Event e = parser.getEvent();
            if (e instanceof CollectionStartEvent c) {
                if (open.size() == MAX_DEPTH)
                    throw new Limit(e.getStartMark(), "nested deeper than " + MAX_DEPTH + " levels");
                String anchor = c.getAnchor();
                open.push(anchor == null ? "" : anchor);
                began.push(text);
                if (anchor != null)
                    collections.add(anchor);
            } else if (e instanceof CollectionEndEvent) {
                String anchor = open.pop();
                long start = began.pop();
                if (!anchor.isEmpty())
                    made.put(anchor, text - start);
            } else if (e instanceof AliasEvent a) {
                if (collections.contains(a.getAnchor())) {
                    if (open.contains(a.getAnchor()))
                        throw new Limit(e.getStartMark(), "the alias *" + a.getAnchor() + " is inside what it names");
                    if (++aliases > MAX_ALIASES)
                        throw new Limit(e.getStartMark(), "more than " + MAX_ALIASES
                                + " aliases of sequences or mappings");
                }
                made(e, made.getOrDefault(a.getAnchor(), 0L));
            } else if (e instanceof ScalarEvent s) {
                made(e, s.getValue().length());
                if (s.getAnchor() != null) {
                    collections.remove(s.getAnchor());  // a scalar's anchor now
                    made.put(s.getAnchor(), (long) s.getValue().length());
                }
            }
            return e;
        }

        private void made(Event e, long chars) {
            text += chars;
            if (text > MAX_TEXT)
                throw new Limit(e.getStartMark(), "the file makes more than 1 Mi characters of text, each alias"
                        + " counted as the text it names");
        }
    }

    // ---- the nodes into a scenario

    private NotAScenario refused(Node n, String why) {
        return new NotAScenario(file, n.getStartMark().getLine() + 1, why);
    }

    private Scenario scenario(Node root) throws NotAScenario {
        Map<String, NodeTuple> top = mapping(root, "a scenario is a mapping of name, inputs and steps",
                Set.of("name", "inputs", "steps"));
        String name = top.containsKey("name") ? text(top.get("name").getValueNode(), "name") : null;
        if (name == null) {
            String base = Path.of(file).getFileName().toString();
            name = base.replaceFirst("\\.ya?ml$", "");
        }
        List<Step> inputs = new ArrayList<>();
        if (top.containsKey("inputs")) {
            Node in = top.get("inputs").getValueNode();
            for (Map.Entry<String, NodeTuple> e : mapping(in, "inputs: is a mapping of input names to values",
                    null).entrySet())
                inputs.add(set(e.getValue().getKeyNode().getStartMark().getLine() + 1,
                        input(e.getValue().getKeyNode(), e.getKey()), e.getValue().getValueNode()));
        }
        if (!top.containsKey("steps"))
            throw refused(root, "a scenario has steps:");
        Node seq = top.get("steps").getValueNode();
        checkTag(seq);
        if (!(seq instanceof SequenceNode s))
            throw refused(seq, "steps: is a list of steps, each '- STEP: ARGUMENT'");
        List<Step> steps = new ArrayList<>();
        for (Node item : s.getValue())
            steps.add(step(item));
        if (steps.isEmpty())
            throw refused(seq, "steps: lists no step");
        return new Scenario(file, name, List.copyOf(inputs), List.copyOf(steps));
    }

    /**
     * The mapping's entries by key, in order; keys not in allowed (null:
     * any) or given twice are refused.
     */
    private Map<String, NodeTuple> mapping(Node n, String expected, Set<String> allowed) throws NotAScenario {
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
    private void checkTag(Node n) throws NotAScenario {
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

    private Step step(Node item) throws NotAScenario {
        checkTag(item);
        if (item instanceof ScalarNode s && !s.getTag().equals(Tag.NULL)) {
            // A step without an argument may stand alone.
            Vocabulary.StepKind k = Vocabulary.step(s.getValue());
            if (k == null)
                throw refused(item, unknownStep(s.getValue()));
            return step(item, s.getValue(), k, null, Map.of());
        }
        Map<String, NodeTuple> m = mapping(item, "a step is '- STEP: ARGUMENT'", null);
        String keyword = null;
        Map<String, NodeTuple> modifiers = new HashMap<>();
        for (Map.Entry<String, NodeTuple> e : m.entrySet()) {
            if (Vocabulary.step(e.getKey()) == null && !Vocabulary.MODIFIERS.contains(e.getKey()))
                throw refused(e.getValue().getKeyNode(), unknownStep(e.getKey()));
            if (Vocabulary.step(e.getKey()) == null) {
                modifiers.put(e.getKey(), e.getValue());
            } else if (keyword != null) {
                throw refused(e.getValue().getKeyNode(), "one step to an item: '" + keyword + "' and '"
                        + e.getKey() + "' (start the second with its own '-')");
            } else {
                keyword = e.getKey();
            }
        }
        if (keyword == null)
            throw refused(item, "no step in this item, only " + String.join(", ", modifiers.keySet()));
        Vocabulary.StepKind k = Vocabulary.step(keyword);
        for (Map.Entry<String, NodeTuple> e : modifiers.entrySet())
            if (!k.modifiers().contains(e.getKey()))
                throw refused(e.getValue().getKeyNode(), keyword + " takes no " + e.getKey()
                        + (k.modifiers().isEmpty() ? "" : " (only " + String.join(", ", k.modifiers()) + ")"));
        return step(item, keyword, k, m.get(keyword).getValueNode(), modifiers);
    }

    private String unknownStep(String key) {
        return "unknown step '" + key + "'" + Vocabulary.suggestion(key);
    }

    private Step step(Node item, String keyword, Vocabulary.StepKind k, Node arg, Map<String, NodeTuple> mods)
            throws NotAScenario {
        int line = item.getStartMark().getLine() + 1;
        long timeout = DEFAULT_TIMEOUT_NS;
        if (mods.containsKey("timeout"))
            timeout = duration(mods.get("timeout").getValueNode(), "timeout");
        String within = " within " + Durations.show(timeout);
        Node at = arg != null ? arg : item;
        switch (k.kind()) {
        case DELAY -> {
            long ns = duration(need(at, arg, keyword + " takes a duration: 200ms, 1.5s"), keyword);
            return new Step(line, keyword, k.kind(), null, null, null, null, null, ns, Durations.show(ns));
        }
        case SET -> {
            return set(line, k.input(), need(at, arg, keyword + " takes a value"));
        }
        case WRITE_SERIAL -> {
            String s = text(need(at, arg, keyword + " takes the text to send"), keyword);
            return new Step(line, keyword, k.kind(), null, null, s, null, null, 0, Output.SERIAL.text(s));
        }
        case EXPECT, WAIT -> {
            Output o = k.output();
            Node v = need(at, arg, keyword + " takes what " + o.label() + " should show");
            String w = k.kind() == Step.Kind.WAIT ? within : "";
            if (v instanceof MappingNode) {
                Map<String, NodeTuple> p = mapping(v, "a pattern is {matches: REGEX}", Set.of("matches"));
                Node pn = need(v, p.containsKey("matches") ? p.get("matches").getValueNode() : null,
                        "matches: takes a pattern");
                Pattern pat = pattern(pn, "matches");
                return new Step(line, keyword, k.kind(), null, o, null, pat, null, timeout,
                        "/" + escaped(pat.pattern()) + "/" + w);
            }
            Object value = expected(v, o);
            if (o == Output.SERIAL && ((String) value).isEmpty())
                throw refused(v, keyword + " takes some text to wait for, not none");
            return new Step(line, keyword, k.kind(), null, o, value, null, null, timeout, o.text(value) + w);
        }
        case WAIT_CALL -> {
            CallMatch c = call(need(at, arg, keyword + " takes the call: {node: /dev/..., op: ..., text: ...}"),
                    keyword);
            return new Step(line, keyword, k.kind(), null, null, null, null, c, timeout, c + within);
        }
        case EXPECT_NO_REFUSED_CALL -> {
            if (arg != null && !(arg instanceof ScalarNode s && s.getTag().equals(Tag.NULL)))
                throw refused(arg, keyword + " takes nothing: it looks at every node's calls");
            return new Step(line, keyword, k.kind(), null, null, null, null, null, 0, "");
        }
        case WAIT_EXIT -> {
            int status = number(need(at, arg, keyword + " takes the program's exit status"), keyword, 0, 255);
            return new Step(line, keyword, k.kind(), null, null, status, null, null, timeout,
                    "status " + status + within);
        }
        }
        throw new AssertionError(k.kind());
    }

    /** A set- step, or an entry of inputs:. */
    private Step set(int line, Input input, Node v) throws NotAScenario {
        int value;
        checkTag(v);
        if (input.max() == 1 && v instanceof ScalarNode s && s.getTag().equals(Tag.BOOL))
            value = flag(v, input.label()) ? 1 : 0;
        else
            value = number(v, input.label(), input.min(), input.max());
        String shown = input == Input.SWITCHES ? String.format(Locale.ROOT, "0x%02X", value)
                : input.max() == 1 ? String.valueOf(value != 0) : String.valueOf(value);
        return new Step(line, "set-" + input.label(), Step.Kind.SET, input, null, value, null, null, 0, shown);
    }

    /** The input of an inputs: entry; refused when there is none of that name. */
    private Input input(Node key, String name) throws NotAScenario {
        Input in = Input.named(name);
        if (in == null)
            throw refused(key, "unknown input '" + name + "'" + Vocabulary.inputSuggestion(name));
        return in;
    }

    private Node need(Node at, Node arg, String why) throws NotAScenario {
        if (arg == null || (arg instanceof ScalarNode s && s.getTag().equals(Tag.NULL)))
            throw refused(at, why);
        return arg;
    }

    /** What an expect- or wait- step expects, in the form the output's values take. */
    private Object expected(Node v, Output o) throws NotAScenario {
        if (v instanceof ScalarNode s && s.getValue().equals("none") && (o == Output.SEGMENT || o == Output.DIGITS))
            return null;    // nothing written yet
        Object value = switch (o.kind()) {
        case NUMBER, HEX -> number(v, o.label(), Integer.MIN_VALUE, Integer.MAX_VALUE);
        case FLAG -> flag(v, o.label());
        case TEXT -> text(v, o.label());
        case PINS -> v instanceof ScalarNode s && s.getTag().equals(Tag.INT)
                ? (Object) number(v, o.label(), 0, 7) : text(v, o.label());
        };
        try {
            return o.normalized(value);
        } catch (IllegalArgumentException e) {
            throw refused(v, e.getMessage());
        }
    }

    private CallMatch call(Node n, String keyword) throws NotAScenario {
        Map<String, NodeTuple> m = mapping(n, keyword + " takes a mapping of node, op, text and refused",
                Set.of("node", "op", "text", "refused"));
        if (!m.containsKey("node"))
            throw refused(n, keyword + " names the call's node: node: /dev/...");
        String node = text(m.get("node").getValueNode(), "node");
        String op = null;
        if (m.containsKey("op")) {
            Node on = m.get("op").getValueNode();
            op = text(on, "op");
            List<String> ops = List.of(CallsFile.OPS).subList(1, CallsFile.OPS.length);
            if (!ops.contains(op))
                throw refused(on, "no operation '" + op + "' (" + String.join(", ", ops) + ")");
        }
        Pattern text = m.containsKey("text") ? pattern(m.get("text").getValueNode(), "text") : null;
        Boolean refused = m.containsKey("refused") ? flag(m.get("refused").getValueNode(), "refused") : null;
        try {
            return new CallMatch(node, op, text, refused);
        } catch (IllegalArgumentException e) {
            throw refused(n, e.getMessage());
        }
    }

    /** A pattern as one line shows it: its line breaks and controls escaped. */
    private static String escaped(String s) {
        String q = Output.SERIAL.text(s);
        return q.substring(1, q.length() - 1);
    }

    private Pattern pattern(Node n, String what) throws NotAScenario {
        String s = text(n, what);
        try {
            return Pattern.compile(s);
        } catch (PatternSyntaxException e) {
            throw refused(n, what + ": not a pattern: " + e.getDescription() + " in /" + s + "/");
        }
    }

    private long duration(Node n, String what) throws NotAScenario {
        checkTag(n);
        if (!(n instanceof ScalarNode s) || s.getTag().equals(Tag.NULL))
            throw refused(n, what + " takes a duration: 200ms, 1.5s");
        String[] why = new String[1];
        Long ns = Durations.parse(s.getValue(), why);
        if (ns == null)
            throw refused(n, what + ": " + why[0]);
        return ns;
    }

    /** A scalar's text, whatever YAML would have made of it: 90 and yes are text here too. */
    private String text(Node n, String what) throws NotAScenario {
        checkTag(n);
        if (!(n instanceof ScalarNode s) || s.getTag().equals(Tag.NULL))
            throw refused(n, what + " takes text" + (n instanceof ScalarNode ? ", not nothing"
                    : ", not a " + (n instanceof SequenceNode ? "list" : "mapping")));
        return s.getValue();
    }

    /** A whole number from min to max: decimal, 0x hex or 0b binary. */
    private int number(Node n, String what, int min, int max) throws NotAScenario {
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
    private boolean flag(Node n, String what) throws NotAScenario {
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
