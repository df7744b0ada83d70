package fakeboard.scenario;

import fakeboard.testing.Input;
import fakeboard.testing.Output;
import fakeboard.testing.Shown;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.EnumMap;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Objects;
import java.util.Set;

/**
 * What a person did on the page, and what the board showed after each
 * input, written as a scenario that replays it as a regression test: the
 * inputs the board started with, then each input with its time since the
 * program started, a wait- step for each output it changed (which shows
 * the program has answered), the pause before the next input, and an
 * expect- step for every output: the board as it was at the end of the
 * pause. A program that shows anything else then fails at that step. At
 * the end, the same after a last pause of at most LAST_PAUSE_NS; for a
 * program that ended by itself, after the wait-exit, as it left the board.
 *
 * Only what replays is written. An output is waited for at the value it
 * settled on before the next input, when that differs from its value
 * before this one, and expected at that value, when it held at least
 * HOLD_NS (or until the program ended). Neither is written for what
 * changes by itself: the obstacle's distance while it drifts, the heading
 * while the board turns, and any output seen changing twice, SETTLE_NS or
 * more apart, with no input between (a clock, a blinking LED, what the
 * program shows of the heading). Such an output is left out wherever the
 * board drifts at least as it did then: seen while the obstacle drifted,
 * it is still written once it is held; seen with nothing drifting, never.
 *
 * Times are System.nanoTime(); one thread or several may report.
 */
public final class Recording {
    /** Changes this far apart with no input between them: the output changes by itself. */
    static final long SETTLE_NS = 500_000_000L;
    /** A value held less than this before the next input may have been on its way to another. */
    static final long HOLD_NS = 100_000_000L;
    /**
     * A wait's timeout: this many times what the value took to come while
     * recording, and at least the floor. A wait ends as soon as its value
     * shows, so a long one costs a replay that passes nothing; it only
     * bounds how long a replay that fails takes to say so.
     */
    static final int TIMEOUT_FACTOR = 5;
    static final long AFTER_INPUT_FLOOR_NS = 1_000_000_000L;
    /** After the program's start: a JVM may take seconds to start, and compile a source, on a busy machine. */
    static final long AFTER_START_FLOOR_NS = 20_000_000_000L;
    /**
     * The pause before the last expectations, at most: the run may have
     * gone on long after the last input, which the program has answered
     * well before this.
     */
    static final long LAST_PAUSE_NS = 1_000_000_000L;
    /** A pause shorter than this is left out. */
    static final long SHORTEST_DELAY_NS = 1_000_000L;
    /**
     * Never waited for: the serial line (while the page is used the far
     * end's stand-in holds it, which a replay's serial wait would take
     * from it) and the lit pins (the LEDs' register says the same).
     */
    private static final Set<Output> NOT_RECORDED = EnumSet.of(Output.SERIAL, Output.LIT);

    /** An input as made, and the inputs the board held after it. */
    private record Made(long t, Input input, int value, int[] after) {}

    /**
     * One output over one stretch between inputs: its value when the
     * stretch began, its value now, and when it first and last changed
     * (-1: not yet). A recording keeps this much of each stretch, however
     * often the output changes.
     */
    private static final class Stretch {
        final Object before;
        Object value;
        long first = -1, last = -1;

        Stretch(Object before) {
            this.before = before;
            value = before;
        }

        void shown(long t, Object v) {
            if (Objects.equals(value, v))
                return;
            value = v;
            if (first < 0)
                first = t;
            last = t;
        }
    }

    private final long start;
    private final int[] atStart;
    private final int[] now;
    private final List<Made> made = new ArrayList<>();
    /** Each output's stretches: one before the first input and one after each; none before its first look. */
    private final Map<Output, List<Stretch>> stretches = new EnumMap<>(Output.class);
    private Integer exitStatus;
    private long end;

    /**
     * A recording from the program's start at t, with the inputs the board
     * held then, by Input: switches, distance, moving, heading, turning
     * (SWITCH is not one).
     */
    public Recording(long t, Map<Input, Integer> inputs) {
        start = t;
        end = t;
        atStart = new int[Input.values().length];
        for (Input in : Input.HELD)
            atStart[in.ordinal()] = Objects.requireNonNull(inputs.get(in), in.label());
        now = atStart.clone();
        for (Output o : Output.values())
            if (!NOT_RECORDED.contains(o))
                stretches.put(o, new ArrayList<>());
    }

    /** An input a person made at t, as the page took it (SWITCH flips one). */
    public synchronized void input(long t, Input input, int value) {
        input.setIn(now, value);
        made.add(new Made(t, input, value, now.clone()));
        for (List<Stretch> l : stretches.values())
            if (!l.isEmpty())
                l.add(new Stretch(l.get(l.size() - 1).value));
        end = Math.max(end, t);
    }

    /** What the board showed at t. */
    public synchronized void shown(long t, Shown s) {
        for (Map.Entry<Output, List<Stretch>> e : stretches.entrySet()) {
            List<Stretch> l = e.getValue();
            Object v = s.get(e.getKey());
            // The first look is where the output starts from: no change.
            while (l.size() < made.size() + 1)
                l.add(new Stretch(v));
            l.get(l.size() - 1).shown(t, v);
        }
        end = Math.max(end, t);
    }

    /** The program ended by itself at t with status: its values are final, and the replay waits for the end. */
    public synchronized void exited(long t, int status) {
        exitStatus = status;
        end = Math.max(end, t);
    }

    /** The recording stops at t (the program still running, or not). */
    public synchronized void stop(long t) {
        end = Math.max(end, t);
    }

    /**
     * The scenario, as YAML. Its first comment is the command that replays
     * it: runner (the board's runner as the person ran it) and its words.
     */
    public synchronized String scenario(String runner, List<String> words) {
        int n = made.size();
        long[] bounds = new long[n + 2];
        bounds[0] = start;
        for (int k = 0; k < n; k++)
            bounds[k + 1] = made.get(k).t();
        bounds[n + 1] = Math.max(end, bounds[n]);
        // Stretch k of an output, or null before its first look.
        java.util.function.BiFunction<Output, Integer, Stretch> at = (o, k) -> {
            List<Stretch> l = stretches.get(o);
            int skipped = n + 1 - l.size();
            return k < skipped ? null : l.get(k - skipped);
        };

        // The board's drift in each stretch, and where each output changed by itself.
        int[] drift = new int[n + 1];
        for (int k = 0; k <= n; k++)
            drift[k] = driftOf(k == 0 ? atStart : made.get(k - 1).after());
        Map<Output, Set<Integer>> restless = new EnumMap<>(Output.class);
        for (Output o : stretches.keySet()) {
            Set<Integer> drifts = new java.util.HashSet<>();
            for (int k = 0; k <= n; k++) {
                Stretch x = at.apply(o, k);
                if (x != null && x.first >= 0 && x.last - x.first >= SETTLE_NS)
                    drifts.add(drift[k]);
            }
            restless.put(o, drifts);
        }

        StringBuilder y = new StringBuilder();
        y.append("# Recorded from the virtual board's page: each input at its time since\n");
        y.append("# the program started, a wait for each output it changed, the pause\n");
        y.append("# that followed, then every output as the board showed it. Replay it:\n");
        // A runner's name that a comment cannot hold as it is (a line break in it) gives way to the plain one.
        y.append("#   ").append(runner.codePoints().allMatch(Recording::asItself) ? runner : "run-board")
                .append(' ').append(shell(words)).append('\n');
        Set<Output> left = EnumSet.noneOf(Output.class);
        restless.forEach((o, d) -> {
            if (!d.isEmpty())
                left.add(o);
        });
        if (!left.isEmpty())
            y.append("# Left out where they changed by themselves: ")
                    .append(String.join(", ", left.stream().map(Output::label).toList())).append('\n');
        y.append("inputs:\n");
        for (Input in : Input.HELD)
            y.append("  ").append(in.label()).append(": ").append(in.text(atStart[in.ordinal()]))
                    .append('\n');
        y.append("steps:\n");
        int steps = 0;
        for (int k = 0; k <= n; k++) {
            long from = bounds[k], to = bounds[k + 1];
            int[] inputs = k == 0 ? atStart : made.get(k - 1).after();
            if (k > 0) {
                Made m = made.get(k - 1);
                Input in = m.input() == Input.SWITCH ? Input.SWITCHES : m.input();
                y.append("  - set-").append(in.label()).append(": ")
                        .append(in.text(inputs[in.ordinal()]))
                        .append(String.format(Locale.ROOT, "  # at %.3f s", (m.t() - start) / 1e9));
                if (m.input() == Input.SWITCH)
                    y.append(": switch ").append(m.value()).append(" flipped");
                y.append('\n');
                steps++;
            }
            boolean last = k == n, ended = last && exitStatus != null;
            // What changed is waited for, which shows the program has answered; after the pause, all is expected.
            List<Seen> waits = new ArrayList<>(), pins = new ArrayList<>();
            for (Output o : stretches.keySet()) {
                Stretch x = at.apply(o, k);
                if (x == null || restlessUnder(restless.get(o), drift[k]) || drifts(o, inputs))
                    continue;
                if (x.first >= 0 && to - x.last < HOLD_NS && !ended)
                    continue;   // maybe on its way to another value
                pins.add(new Seen(o, x.value, x.last));
                if (x.first >= 0 && x.value != null && !Objects.equals(x.before, x.value))
                    waits.add(new Seen(o, x.value, x.last));
            }
            waits.sort((a, b) -> Long.compare(a.t(), b.t()));
            long floor = k == 0 ? AFTER_START_FLOOR_NS : AFTER_INPUT_FLOOR_NS;
            long reached = from;
            for (Seen w : waits) {
                long took = w.t() - from;
                y.append("  - wait-").append(w.output().label()).append(": ").append(outputValue(w.output(),
                        w.value())).append('\n');
                y.append("    timeout: ").append(timeout(Math.max(floor, TIMEOUT_FACTOR * took))).append('\n');
                reached = Math.max(reached, w.t());
                steps++;
            }
            if (ended) {
                y.append("  - wait-exit: ").append(exitStatus).append('\n');
                y.append("    timeout: ").append(timeout(Math.max(floor, TIMEOUT_FACTOR * (to - from))))
                        .append('\n');
                steps++;
            } else {
                long pause = last ? Math.min(to - reached, pins.isEmpty() ? 0 : LAST_PAUSE_NS) : to - reached;
                if (pause >= SHORTEST_DELAY_NS) {
                    y.append("  - delay: ").append(Durations.show(pause / 1_000_000 * 1_000_000)).append('\n');
                    steps++;
                }
            }
            for (Seen w : pins) {
                y.append("  - expect-").append(w.output().label()).append(": ")
                        .append(outputValue(w.output(), w.value())).append('\n');
                steps++;
            }
        }
        if (steps == 0)
            // A scenario has a step: nothing was done, so nothing is waited for.
            y.append("  - delay: ").append(Durations.show(Math.max(1, (bounds[n + 1] - start) / 1_000_000) * 1_000_000))
                    .append('\n');
        return y.toString();
    }

    /** An output's value at the end of a stretch, and when it came (-1: it was there before). */
    private record Seen(Output output, Object value, long t) {}

    /**
     * Words as a shell takes them, on one line a comment holds: plain ones
     * as they are, others in single quotes, and those with a character a
     * comment cannot hold (a line break, a control, a non-character) in
     * $'...', each of its bytes in UTF-8 escaped (bash, ksh and zsh take it).
     */
    static String shell(List<String> words) {
        StringBuilder s = new StringBuilder();
        for (String w : words) {
            s.append(s.length() == 0 ? "" : " ");
            if (w.matches("[A-Za-z0-9_@%+=:,./-]+")) {
                s.append(w);
            } else if (w.codePoints().allMatch(Recording::asItself)) {
                s.append('\'').append(w.replace("'", "'\\''")).append('\'');
            } else {
                s.append("$'");
                w.codePoints().forEach(c -> {
                    if (c == '\'' || c == '\\')
                        s.append('\\').appendCodePoint(c);
                    else if (asItself(c))
                        s.appendCodePoint(c);
                    else
                        for (byte b : new String(Character.toChars(c)).getBytes(StandardCharsets.UTF_8))
                            s.append(String.format(Locale.ROOT, "\\x%02x", b & 0xFF));
                });
                s.append('\'');
            }
        }
        return s.toString();
    }

    /**
     * Whether YAML takes the character as itself, in a comment or in
     * quotes: printable (YAML's set: no controls, DEL, C1, surrogates or
     * U+FFFE/U+FFFF), no line break (NEL, U+2028, U+2029) and no byte
     * order mark.
     */
    static boolean asItself(int c) {
        return c >= 0x20 && c < 0x7F || c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029
                || c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF || c >= 0x10000 && c <= 0x10FFFF;
    }

    /** The board's own drift in force: whether the obstacle drifts and the board turns. */
    private static int driftOf(int[] inputs) {
        return (inputs[Input.MOVING.ordinal()] != 0 ? 1 : 0) | (inputs[Input.TURNING.ordinal()] != 0 ? 2 : 0);
    }

    /** Whether an output that changed by itself under those drifts may do so under this one. */
    private static boolean restlessUnder(Set<Integer> seen, int drift) {
        for (int d : seen)
            if ((d & ~drift) == 0)
                return true;
        return false;
    }

    /** Whether o is what the board itself moves under these inputs. */
    private static boolean drifts(Output o, int[] inputs) {
        return o == Output.DISTANCE && inputs[Input.MOVING.ordinal()] != 0
                || o == Output.HEADING && inputs[Input.TURNING.ordinal()] != 0;
    }

    /** A duration rounded up to a tenth of a second: 1s, 2.5s. */
    static String timeout(long ns) {
        return Durations.show((ns + 99_999_999L) / 100_000_000L * 100_000_000L);
    }

    private static String outputValue(Output o, Object v) {
        if (v == null)
            return "none";
        return switch (o.kind()) {
        case HEX -> String.format(Locale.ROOT, "0x%02X", (Integer) v);
        case TEXT, PINS -> quoted(v.toString());
        default -> v.toString();
        };
    }

    /** Text as a YAML double-quoted scalar: what YAML takes as itself as it is, the rest escaped. */
    static String quoted(String s) {
        StringBuilder b = new StringBuilder("\"");
        s.codePoints().forEach(c -> {
            switch (c) {
            case '"' -> b.append("\\\"");
            case '\\' -> b.append("\\\\");
            case '\n' -> b.append("\\n");
            case '\r' -> b.append("\\r");
            case '\t' -> b.append("\\t");
            default -> {
                if (asItself(c))
                    b.appendCodePoint(c);
                else
                    b.append(String.format(Locale.ROOT,
                            c <= 0xFF ? "\\x%02x" : c <= 0xFFFF ? "\\u%04x" : "\\U%08x", c));
            }
            }
        });
        return b.append('"').toString();
    }
}
