package fakeboard.page;

import java.util.ArrayList;
import java.util.List;

/**
 * A scenario running on the board as the page shows it: its steps, the
 * one running now and each one's result. Whoever runs the scenario tells
 * it as the steps start and end; /state carries it. A long scenario is
 * shown WINDOW steps at a time, around the one running.
 */
public final class ScenarioView {
    static final int WINDOW = 200;
    /** A message is cut to this many characters: the run's own lines have it whole. */
    private static final int MESSAGE_CHARS = 2000;

    /** One step as the page lists it: its line in the file and its title. */
    public record StepTitle(int line, String title) {}

    private final String file, name;
    private final int number, of;
    private final List<StepTitle> steps;
    private final String[] result;
    private final String[] message;
    private final double[] seconds;
    private int current = -1;
    private String outcome;
    private Runnable changed = () -> {};
    /** Looks a page took (each state given it), and how many there were when the scenario finished. */
    private long looks, looksAtFinish;

    /** Scenario number (from 1) of the run's of, in file, with its steps in order. */
    public ScenarioView(String file, String name, int number, int of, List<StepTitle> steps) {
        this.file = file;
        this.name = name;
        this.number = number;
        this.of = of;
        this.steps = List.copyOf(steps);
        result = new String[steps.size()];
        message = new String[steps.size()];
        seconds = new double[steps.size()];
    }

    /** From now on r is told after each change; it must not wait. */
    synchronized void onChange(Runnable r) {
        changed = r;
    }

    /** Step i (from 0) has started. */
    public void started(int i) {
        synchronized (this) {
            current = i;
            result[i] = "running";
        }
        told();
    }

    /** Step i has ended: held, or failed with message, after seconds. */
    public void ended(int i, boolean held, String why, double took) {
        synchronized (this) {
            result[i] = held ? "ok" : "failed";
            message[i] = why == null ? null : why.length() > MESSAGE_CHARS ? why.substring(0, MESSAGE_CHARS) + "…"
                    : why;
            seconds[i] = took;
        }
        told();
    }

    /** The scenario is over: "passed", "failed", or why it stopped. */
    public void finished(String how) {
        synchronized (this) {
            outcome = how;
            current = -1;
            looksAtFinish = looks;
        }
        told();
    }

    private void told() {
        Runnable r;
        synchronized (this) {
            r = changed;
        }
        r.run();
    }

    /** A page has been given the scenario as it is now. */
    synchronized void looked() {
        looks++;
        notifyAll();
    }

    /**
     * Once finished, returns when a page that watches the scenario has
     * seen how it ended, or after ms; at once when no page watches.
     */
    public synchronized void awaitLook(long ms) throws InterruptedException {
        long until = System.nanoTime() + ms * 1_000_000;
        while (looks > 0 && looks == looksAtFinish && outcome != null) {
            long left = until - System.nanoTime();
            if (left <= 0)
                return;
            wait(left / 1_000_000 + 1);
        }
    }

    /** As /state carries it. */
    synchronized Json json() {
        int n = steps.size();
        int at = current >= 0 ? current : lastStarted();
        int first = Math.max(0, Math.min(at - WINDOW / 2, n - WINDOW));
        List<Json> shown = new ArrayList<>();
        for (int i = first; i < Math.min(n, first + WINDOW); i++)
            shown.add(new Json().field("line", steps.get(i).line()).field("step", steps.get(i).title())
                    .field("result", result[i]).field("seconds", result[i] == null || result[i].equals("running")
                            ? null : seconds[i]).field("message", message[i]));
        return new Json().field("file", file).field("name", name).field("number", number).field("of", of)
                .field("count", n).field("current", current < 0 ? null : current).field("outcome", outcome)
                .field("first", first).field("steps", Json.array(shown));
    }

    private int lastStarted() {
        for (int i = result.length - 1; i >= 0; i--)
            if (result[i] != null)
                return i;
        return 0;
    }
}
