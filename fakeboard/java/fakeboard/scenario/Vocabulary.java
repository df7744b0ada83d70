package fakeboard.scenario;

import fakeboard.testing.Input;
import fakeboard.testing.Output;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;

/**
 * The steps a scenario may take, named as the board's test API names its
 * inputs and outputs: set-NAME for each input, expect-NAME and wait-NAME
 * for each output (the serial line's among them), write-serial, the steps
 * on the calls, delay, and wait-exit on the program.
 */
final class Vocabulary {
    private Vocabulary() {}

    /** A step keyword's kind, the input or output it names, and the keys it takes beside it. */
    record StepKind(Step.Kind kind, Input input, Output output, Set<String> modifiers) {}

    static final Set<String> MODIFIERS = Set.of("timeout");

    private static final Map<String, StepKind> STEPS = new LinkedHashMap<>();

    static {
        Set<String> timeout = Set.of("timeout");
        STEPS.put("delay", new StepKind(Step.Kind.DELAY, null, null, Set.of()));
        for (Input in : Input.values())
            STEPS.put("set-" + in.label(), new StepKind(Step.Kind.SET, in, null, Set.of()));
        STEPS.put("write-serial", new StepKind(Step.Kind.WRITE_SERIAL, null, null, Set.of()));
        for (Output out : Output.values()) {
            STEPS.put("expect-" + out.label(), new StepKind(Step.Kind.EXPECT, null, out, Set.of()));
            STEPS.put("wait-" + out.label(), new StepKind(Step.Kind.WAIT, null, out, timeout));
        }
        STEPS.put("wait-call", new StepKind(Step.Kind.WAIT_CALL, null, null, timeout));
        STEPS.put("expect-no-refused-call", new StepKind(Step.Kind.EXPECT_NO_REFUSED_CALL, null, null, Set.of()));
        STEPS.put("wait-exit", new StepKind(Step.Kind.WAIT_EXIT, null, null, timeout));
    }

    static StepKind step(String keyword) {
        return STEPS.get(keyword);
    }

    /** Every step keyword, in the order the docs list them. */
    static Set<String> steps() {
        return STEPS.keySet();
    }

    /** "; did you mean ..." for a near step, or "". */
    static String suggestion(String keyword) {
        return near(keyword, STEPS.keySet());
    }

    /** "; did you mean ..." for a near input, or the inputs there are. */
    static String inputSuggestion(String name) {
        Set<String> names = new java.util.LinkedHashSet<>();
        for (Input in : Input.values())
            names.add(in.label());
        String near = near(name, names);
        return near.isEmpty() ? " (inputs: " + String.join(", ", names) + ")" : near;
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
