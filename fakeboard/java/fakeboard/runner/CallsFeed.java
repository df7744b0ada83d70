package fakeboard.runner;

import fakeboard.CallsFile;
import fakeboard.page.RecentCalls;
import java.io.PrintStream;
import java.util.List;

/**
 * Reads the calls as they are made: each to the trace (when there is
 * one), and the newest for the page.
 */
final class CallsFeed {
    private static final int CALLS_MS = 10;
    private final CallsFile calls;
    private final PrintStream out;
    private final RecentCalls recent;
    private long missedShown;
    private Thread watcher;

    /** out: the trace, or null for none. */
    CallsFeed(CallsFile calls, PrintStream out, RecentCalls recent) {
        this.calls = calls;
        this.out = out;
        this.recent = recent;
    }

    /** Follows the calls file on a thread of its own from now on. */
    void start() {
        watcher = new Thread(this::watch, "calls");
        watcher.setDaemon(true);
        watcher.start();
    }

    /** Stops following, once the calls made so far are taken. */
    void stop() {
        if (watcher == null)
            return;
        watcher.interrupt();
        try {
            watcher.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        take();
    }

    private void watch() {
        for (;;) {
            take();
            try {
                Thread.sleep(CALLS_MS);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /** The calls made since the last look. */
    synchronized void take() {
        List<CallsFile.Call> got = calls.poll();
        if (out != null) {
            if (calls.missed() > missedShown) {
                out.println("(" + (calls.missed() - missedShown) + " calls made faster than the trace could show them)");
                missedShown = calls.missed();
            }
            for (CallsFile.Call c : got)
                out.println(c.line());
            if (!got.isEmpty())
                out.flush();
        }
        recent.add(got, calls.missed());
    }
}
