package fakeboard.scenario;

import fakeboard.CallsFile;
import fakeboard.testing.Board;
import fakeboard.testing.CallMatch;
import fakeboard.testing.Input;
import fakeboard.testing.Output;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.regex.Pattern;
import org.yaml.snakeyaml.nodes.MappingNode;
import org.yaml.snakeyaml.nodes.Node;
import org.yaml.snakeyaml.nodes.NodeTuple;
import org.yaml.snakeyaml.nodes.ScalarNode;
import org.yaml.snakeyaml.nodes.SequenceNode;
import org.yaml.snakeyaml.nodes.Tag;

/**
 * Loads a scenario file: its YAML loaded safely (SafeYaml), then its
 * nodes made into steps, every step keeping its line. A file that does
 * not load is refused with its line: too large, not UTF-8, not YAML,
 * nested too deep, too many aliases or too much text made by them
 * (SafeYaml); a tag, an unknown key or step, a value of the wrong type
 * or out of range, a bad duration (NodeValues); an expectation its
 * output never shows.
 */
public final class ScenarioFile {
    /** A wait's timeout when its step gives none: the test API's. */
    public static final long DEFAULT_TIMEOUT_NS = Board.TIMEOUT.toNanos();

    private final String file;
    private final NodeValues values;

    private ScenarioFile(String file) {
        this.file = file;
        values = new NodeValues(file);
    }

    /** The scenario in the file at path (as given, for the messages). */
    public static Scenario load(String path) throws NotAScenario {
        Node root = SafeYaml.load(path);
        if (root == null)
            throw new NotAScenario(path, 1, "an empty file: a scenario has steps:");
        return new ScenarioFile(path).scenario(root);
    }

    private Scenario scenario(Node root) throws NotAScenario {
        Map<String, NodeTuple> top = values.mapping(root, "a scenario is a mapping of name, inputs and steps",
                Set.of("name", "inputs", "steps"));
        String name = top.containsKey("name") ? values.text(top.get("name").getValueNode(), "name") : null;
        if (name == null) {
            String base = Path.of(file).getFileName().toString();
            name = base.replaceFirst("\\.ya?ml$", "");
        }
        List<Step> inputs = new ArrayList<>();
        if (top.containsKey("inputs")) {
            Node in = top.get("inputs").getValueNode();
            for (Map.Entry<String, NodeTuple> e : values.mapping(in, "inputs: is a mapping of input names to values",
                    null).entrySet())
                inputs.add(setStep(e.getValue().getKeyNode().getStartMark().getLine() + 1,
                        input(e.getValue().getKeyNode(), e.getKey()), e.getValue().getValueNode()));
        }
        if (!top.containsKey("steps"))
            throw values.refused(root, "a scenario has steps:");
        Node seq = top.get("steps").getValueNode();
        values.checkTag(seq);
        if (!(seq instanceof SequenceNode s))
            throw values.refused(seq, "steps: is a list of steps, each '- STEP: ARGUMENT'");
        List<Step> steps = new ArrayList<>();
        for (Node item : s.getValue())
            steps.add(step(item));
        if (steps.isEmpty())
            throw values.refused(seq, "steps: lists no step");
        return new Scenario(file, name, List.copyOf(inputs), List.copyOf(steps));
    }

    private Step step(Node item) throws NotAScenario {
        values.checkTag(item);
        if (item instanceof ScalarNode s && !s.getTag().equals(Tag.NULL)) {
            // A step without an argument may stand alone.
            Vocabulary.StepKind k = Vocabulary.step(s.getValue());
            if (k == null)
                throw values.refused(item, unknownStep(s.getValue()));
            return step(item, s.getValue(), k, null, Map.of());
        }
        Map<String, NodeTuple> m = values.mapping(item, "a step is '- STEP: ARGUMENT'", null);
        String keyword = null;
        Map<String, NodeTuple> modifiers = new HashMap<>();
        for (Map.Entry<String, NodeTuple> e : m.entrySet()) {
            if (Vocabulary.step(e.getKey()) == null && !Vocabulary.MODIFIERS.contains(e.getKey()))
                throw values.refused(e.getValue().getKeyNode(), unknownStep(e.getKey()));
            if (Vocabulary.step(e.getKey()) == null) {
                modifiers.put(e.getKey(), e.getValue());
            } else if (keyword != null) {
                throw values.refused(e.getValue().getKeyNode(), "one step to an item: '" + keyword + "' and '"
                        + e.getKey() + "' (start the second with its own '-')");
            } else {
                keyword = e.getKey();
            }
        }
        if (keyword == null)
            throw values.refused(item, "no step in this item, only " + String.join(", ", modifiers.keySet()));
        Vocabulary.StepKind k = Vocabulary.step(keyword);
        for (Map.Entry<String, NodeTuple> e : modifiers.entrySet())
            if (!k.modifiers().contains(e.getKey()))
                throw values.refused(e.getValue().getKeyNode(), keyword + " takes no " + e.getKey()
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
            timeout = values.duration(mods.get("timeout").getValueNode(), "timeout");
        String within = " within " + Durations.show(timeout);
        Node at = arg != null ? arg : item;
        switch (k.kind()) {
        case DELAY -> {
            long ns = values.duration(values.given(at, arg, keyword + " takes a duration: 200ms, 1.5s"), keyword);
            return new Step(line, keyword, k.kind(), null, null, null, null, null, ns, Durations.show(ns));
        }
        case SET -> {
            return setStep(line, k.input(), values.given(at, arg, keyword + " takes a value"));
        }
        case WRITE_SERIAL -> {
            String s = values.text(values.given(at, arg, keyword + " takes the text to send"), keyword);
            return new Step(line, keyword, k.kind(), null, null, s, null, null, 0, Output.SERIAL.text(s));
        }
        case EXPECT, WAIT -> {
            Output o = k.output();
            Node v = values.given(at, arg, keyword + " takes what " + o.label() + " should show");
            String w = k.kind() == Step.Kind.WAIT ? within : "";
            if (v instanceof MappingNode) {
                Map<String, NodeTuple> p = values.mapping(v, "a pattern is {matches: REGEX}", Set.of("matches"));
                Node pn = values.given(v, p.containsKey("matches") ? p.get("matches").getValueNode() : null,
                        "matches: takes a pattern");
                Pattern pat = values.pattern(pn, "matches");
                return new Step(line, keyword, k.kind(), null, o, null, pat, null, timeout,
                        "/" + escaped(pat.pattern()) + "/" + w);
            }
            Object value = expected(v, o);
            if (o == Output.SERIAL && ((String) value).isEmpty())
                throw values.refused(v, keyword + " takes some text to wait for, not none");
            return new Step(line, keyword, k.kind(), null, o, value, null, null, timeout, o.text(value) + w);
        }
        case WAIT_CALL -> {
            CallMatch c = callMatch(
                    values.given(at, arg, keyword + " takes the call: {node: /dev/..., op: ..., text: ...}"), keyword);
            return new Step(line, keyword, k.kind(), null, null, null, null, c, timeout, c + within);
        }
        case EXPECT_NO_REFUSED_CALL -> {
            if (arg != null && !(arg instanceof ScalarNode s && s.getTag().equals(Tag.NULL)))
                throw values.refused(arg, keyword + " takes nothing: it looks at every node's calls");
            return new Step(line, keyword, k.kind(), null, null, null, null, null, 0, "");
        }
        case WAIT_EXIT -> {
            int status = values.number(values.given(at, arg, keyword + " takes the program's exit status"), keyword,
                    0, 255);
            return new Step(line, keyword, k.kind(), null, null, status, null, null, timeout,
                    "status " + status + within);
        }
        }
        throw new AssertionError(k.kind());
    }

    /** A set- step, or an entry of inputs:. */
    private Step setStep(int line, Input input, Node v) throws NotAScenario {
        int value;
        values.checkTag(v);
        if (input.max() == 1 && v instanceof ScalarNode s && s.getTag().equals(Tag.BOOL))
            value = values.trueOrFalse(v, input.label()) ? 1 : 0;
        else
            value = values.number(v, input.label(), input.min(), input.max());
        return new Step(line, "set-" + input.label(), Step.Kind.SET, input, null, value, null, null, 0,
                input.text(value));
    }

    /** The input of an inputs: entry; refused when there is none of that name. */
    private Input input(Node key, String name) throws NotAScenario {
        Input in = Input.named(name);
        if (in == null)
            throw values.refused(key, "unknown input '" + name + "'" + Vocabulary.inputSuggestion(name));
        return in;
    }


    /** What an expect- or wait- step expects, in the form the output's values take. */
    private Object expected(Node v, Output o) throws NotAScenario {
        if (v instanceof ScalarNode s && s.getValue().equals("none") && (o == Output.SEGMENT || o == Output.DIGITS))
            return null;    // nothing written yet
        Object value = switch (o.kind()) {
        case NUMBER, HEX -> values.number(v, o.label(), Integer.MIN_VALUE, Integer.MAX_VALUE);
        case FLAG -> values.trueOrFalse(v, o.label());
        case TEXT -> values.text(v, o.label());
        case PINS -> v instanceof ScalarNode s && s.getTag().equals(Tag.INT)
                ? (Object) values.number(v, o.label(), 0, 7) : values.text(v, o.label());
        };
        try {
            return o.normalized(value);
        } catch (IllegalArgumentException e) {
            throw values.refused(v, e.getMessage());
        }
    }

    private CallMatch callMatch(Node n, String keyword) throws NotAScenario {
        Map<String, NodeTuple> m = values.mapping(n, keyword + " takes a mapping of node, op, text and refused",
                Set.of("node", "op", "text", "refused"));
        if (!m.containsKey("node"))
            throw values.refused(n, keyword + " names the call's node: node: /dev/...");
        String node = values.text(m.get("node").getValueNode(), "node");
        String op = null;
        if (m.containsKey("op")) {
            Node on = m.get("op").getValueNode();
            op = values.text(on, "op");
            List<String> ops = List.of(CallsFile.OPS).subList(1, CallsFile.OPS.length);
            if (!ops.contains(op))
                throw values.refused(on, "no operation '" + op + "' (" + String.join(", ", ops) + ")");
        }
        Pattern text = m.containsKey("text") ? values.pattern(m.get("text").getValueNode(), "text") : null;
        Boolean refused = m.containsKey("refused")
                ? values.trueOrFalse(m.get("refused").getValueNode(), "refused") : null;
        try {
            return new CallMatch(node, op, text, refused);
        } catch (IllegalArgumentException e) {
            throw values.refused(n, e.getMessage());
        }
    }

    /** A pattern as one line shows it: its line breaks and controls escaped. */
    private static String escaped(String s) {
        String q = Output.SERIAL.text(s);
        return q.substring(1, q.length() - 1);
    }

}
