package fakeboard.scenario;

import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The steps a scenario may take, named as the board's test API names its
 * inputs and outputs: set-NAME for each input, expect-NAME and wait-NAME
 * for each output, and the steps of the serial line, the calls and the
 * program.
 */
final class Vocabulary {
    private Vocabulary() {}

    /** What a value of an input or output is. */
    sealed interface Type permits Num, Flag, Text {
        String what();

        String show(Object value);
    }

    record Num(int min, int max, boolean hex) implements Type {
        Num(int min, int max) {
            this(min, max, false);
        }

        @Override
        public String what() {
            return "a number from " + min + " to " + max;
        }

        @Override
        public String show(Object v) {
            return hex ? String.format("0x%02X", (Integer) v) : String.valueOf(v);
        }
    }

    record Flag() implements Type {
        @Override
        public String what() {
            return "true or false";
        }

        @Override
        public String show(Object v) {
            return String.valueOf(v);
        }
    }

    record Text() implements Type {
        @Override
        public String what() {
            return "text";
        }

        @Override
        public String show(Object v) {
            return "\"" + v + "\"";
        }
    }

    /** A step keyword's kind, the input or output it names, and the keys beside it. */
    record StepKind(Step.Kind kind, String name, Set<String> modifiers) {}

    static final Set<String> MODIFIERS = Set.of("timeout");
    static final List<String> OPS = List.of("open", "read", "write", "ioctl", "close");

    private static final Map<String, Type> INPUTS = new LinkedHashMap<>();
    private static final Map<String, Type> OUTPUTS = new LinkedHashMap<>();
    private static final Map<String, StepKind> STEPS = new LinkedHashMap<>();

    static {
        INPUTS.put("switches", new Num(0, 255, true));
        INPUTS.put("distance", new Num(0, 200));
        INPUTS.put("moving", new Flag());
        INPUTS.put("heading", new Num(0, 359));
        INPUTS.put("turning", new Flag());

        OUTPUTS.put("leds", new Num(0, 255, true));
        OUTPUTS.put("buzzer", new Flag());
        OUTPUTS.put("switches", new Num(0, 255, true));
        OUTPUTS.put("segment", new Num(Integer.MIN_VALUE, Integer.MAX_VALUE));
        OUTPUTS.put("digits", new Num(Integer.MIN_VALUE, Integer.MAX_VALUE));
        OUTPUTS.put("dots", new Text());
        OUTPUTS.put("lcd-line1", new Text());
        OUTPUTS.put("lcd-line2", new Text());
        OUTPUTS.put("lcd-cursor", new Num(0, 79));
        OUTPUTS.put("heading", new Num(0, 359));
        OUTPUTS.put("distance", new Num(0, 200));

        Set<String> timeout = Set.of("timeout");
        STEPS.put("delay", new StepKind(Step.Kind.DELAY, null, Set.of()));
        for (String in : INPUTS.keySet())
            STEPS.put("set-" + in, new StepKind(Step.Kind.SET, in, Set.of()));
        STEPS.put("write-serial", new StepKind(Step.Kind.WRITE_SERIAL, null, Set.of()));
        STEPS.put("wait-serial", new StepKind(Step.Kind.WAIT_SERIAL, null, timeout));
        for (String out : OUTPUTS.keySet()) {
            STEPS.put("expect-" + out, new StepKind(Step.Kind.EXPECT, out, Set.of()));
            STEPS.put("wait-" + out, new StepKind(Step.Kind.WAIT, out, timeout));
        }
        STEPS.put("wait-call", new StepKind(Step.Kind.WAIT_CALL, null, timeout));
        STEPS.put("expect-no-refused-call", new StepKind(Step.Kind.EXPECT_NO_REFUSED_CALL, null, Set.of()));
        STEPS.put("wait-exit", new StepKind(Step.Kind.WAIT_EXIT, null, timeout));
    }

    static StepKind step(String keyword) {
        return STEPS.get(keyword);
    }

    static Type input(String name) {
        return INPUTS.get(name);
    }

    static Type output(String name) {
        return OUTPUTS.get(name);
    }

    /** The steps, in the order the docs list them. */
    static Set<String> steps() {
        return STEPS.keySet();
    }

    /** ": did you mean ..." for a near step, or "". */
    static String suggestion(String keyword) {
        return near(keyword, STEPS.keySet());
    }

    static String inputSuggestion(String name) {
        String near = near(name, INPUTS.keySet());
        return near.isEmpty() ? " (inputs: " + String.join(", ", INPUTS.keySet()) + ")" : near;
    }

    private static String near(String word, Set<String> words) {
        String best = null;
        int bestD = 3;
        for (String w : words) {
            int d = distance(word, w);
            if (d < bestD) {
                bestD = d;
                best = w;
            }
        }
        return best == null ? "" : "; did you mean '" + best + "'?";
    }

    /** Edits between two words. */
    private static int distance(String a, String b) {
        int[] prev = new int[b.length() + 1], cur = new int[b.length() + 1];
        for (int j = 0; j <= b.length(); j++)
            prev[j] = j;
        for (int i = 1; i <= a.length(); i++) {
            cur[0] = i;
            for (int j = 1; j <= b.length(); j++)
                cur[j] = Math.min(Math.min(cur[j - 1], prev[j]) + 1,
                        prev[j - 1] + (a.charAt(i - 1) == b.charAt(j - 1) ? 0 : 1));
            int[] t = prev;
            prev = cur;
            cur = t;
        }
        return prev[b.length()];
    }
}
