package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.Panel;
import fakeboard.PanelLayout;
import fakeboard.page.PageServer;
import fakeboard.scenario.Escaped;
import fakeboard.scenario.Recording;
import fakeboard.testing.Input;
import fakeboard.testing.Shown;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.locks.LockSupport;

/**
 * --record FILE: what a person does on the page while the program runs,
 * and what the board shows, written to FILE as a scenario when the
 * program ends or the run is stopped (Ctrl-C).
 */
final class Recorder {
    /** The looker waits for the board's next frame, and looks at its flag at least this often. */
    private static final long LOOK_NS = 1_000_000_000L;
    /**
     * For the test of the last look only (its own entry sets it): the
     * looker takes the board's first frame, then none until the end.
     */
    static volatile boolean heldAfterFirstFrame;

    private final OutputFile file;
    private final String given;
    private final List<String> command;
    private Panel panel;
    private PageServer server;
    private Recording recording;
    private Thread looker;
    /** The looker looks while this holds: cleared, and the looker unparked, it stops. */
    private volatile boolean looking;
    private boolean programStarted, written;
    private int inputs;

    /**
     * A recorder into file, given as the person named it. command: the
     * program, for the replay's command line in the file's first comment.
     */
    Recorder(OutputFile file, String given, List<String> command) {
        this.file = file;
        this.given = given;
        this.command = List.copyOf(command);
    }

    /**
     * The program is about to start on the board: the inputs the board
     * holds now are its first, and the board is looked at from before the
     * program's first frame, so that the first look shows it as it began.
     */
    synchronized void starting(Panel p, PageServer s) {
        panel = p;
        server = s;
        Recording r = new Recording(System.nanoTime(), Input.heldOn(panel));
        recording = r;
        server.onInput((input, value) -> {
            r.input(System.nanoTime(), input, value);
            counted();
        });
        looking = true;
        looker = new Thread(() -> look(r), "recorder");
        looker.setDaemon(true);
        looker.start();
    }

    /** The program has started: from now on the run's end writes the recording. */
    synchronized void started() {
        programStarted = true;
    }

    private synchronized void counted() {
        inputs++;
    }

    /** Each frame the board publishes, to the recording, as it is published. */
    private void look(Recording r) {
        while (looking) {
            int published = lookOnce(r);
            while (heldAfterFirstFrame && seen != -1 && looking)
                LockSupport.park();
            try {
                if (looking)
                    panel.awaitPublished(published, System.nanoTime() + LOOK_NS);
            } catch (Panel.DamagedException e) {
                LockSupport.parkNanos(LOOK_NS);
            }
        }
    }

    /** The number of the last frame looked at; -1 before the first. */
    private int seen = -1;

    /**
     * Every frame after the last one looked at, each at the time the board
     * made it (those the ring no longer holds passed over): the count of
     * frames published when it looked.
     */
    private int lookOnce(Recording r) {
        try {
            int published = panel.published();
            int oldest = Integer.compareUnsigned(published, PanelLayout.FRAMES) > 0 ? published - PanelLayout.FRAMES
                    : 0;
            int from = seen == -1 || seen + 1 - oldest < 0 ? oldest : seen + 1;
            for (int n = from; published - n > 0; n++) {
                Panel.Snapshot b = panel.frame(n);
                if (b != null) {
                    r.shown(b.tNs, Shown.of(b));
                    seen = n;
                }
            }
            return published;
        } catch (Panel.DamagedException e) {
            // A program spoilt the panel: nothing more is seen, the inputs are still kept.
            return 0;
        }
    }

    /**
     * Stops looking, after one last look: a program publishes its last
     * frame as it ends, maybe after the looker's last look. Null once
     * the recording is written.
     */
    private synchronized Recording finish() {
        if (written || recording == null)
            return null;
        if (looker != null) {
            server.onInput(null);
            looking = false;
            LockSupport.unpark(looker);
            try {
                looker.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            looker = null;
            lookOnce(recording);
        }
        return recording;
    }

    /**
     * The program ended with status: the recording is written. Ended by a
     * signal (above 128: Ctrl-C reaches the program too), it was stopped,
     * not ended by itself, and the replay does not wait for its end.
     */
    void exited(int status) {
        Recording r = finish();
        if (r != null && status <= 128)
            r.exited(System.nanoTime(), status);
        else if (r != null)
            r.stop(System.nanoTime());
        write();
    }

    /** The run is stopped (Ctrl-C): what was recorded so far is written. */
    void stopped() {
        Recording r = finish();
        if (r != null)
            r.stop(System.nanoTime());
        write();
    }

    private synchronized void write() {
        if (written)
            return;
        written = true;
        if (recording == null || !programStarted) {
            file.close();   // nothing recorded: what was at the name stays
            return;
        }
        try {
            List<String> replay = new ArrayList<>(List.of("--scenario", given, "--"));
            replay.addAll(command);
            file.stream().write(recording.scenario(CommandLine.RUNNER, replay).getBytes(StandardCharsets.UTF_8));
            file.finish();
            String shown = Escaped.forTerminal(given);
            System.err.println(NAME + ": " + inputs + (inputs == 1 ? " input" : " inputs") + " recorded in "
                    + shown + "; replay it with --scenario " + shown);
        } catch (IOException e) {
            file.close();
            System.err.println(NAME + ": " + Escaped.forTerminal("cannot write the recording to " + given + ": "
                    + e.getMessage()));
        }
    }
}
