package fakeboard.runner;

import fakeboard.page.PageServer;
import java.io.IOException;
import java.io.PrintStream;

/**
 * The board of the run now running and its program, for the shutdown
 * hook that ends them: a board is made and a program started only while
 * the run is not ending, so that the hook finds every one.
 */
final class RunState {
    private RunState() {}

    /** What the hook finds: whether the run was stopped from outside (not by its own exit). */
    record Now(boolean stopped, BoardRun board, Process program) {}

    private static final Object LOCK = new Object();
    private static BoardRun current;
    private static Process program;
    /** The run ends: by its own exit, or stopped from outside (the hook has begun). */
    private static boolean ending;

    /** The run ends from now on; what it holds now. */
    static Now end() {
        synchronized (LOCK) {
            Now now = new Now(!ending, current, program);
            ending = true;
            return now;
        }
    }

    /** A new board for one run of the command, shown on the run's page. */
    static BoardRun board(PageServer server, String page, PrintStream trace) throws IOException {
        BoardRun b = new BoardRun(server, page, trace);
        synchronized (LOCK) {
            current = b;
        }
        return b;
    }

    /** The command, started on the board; never once the run is stopped. */
    static Process start(BoardRun board, CommandLine line) throws SetupFault {
        ProcessBuilder pb = new ProcessBuilder(line.command()).inheritIO();
        board.environment(pb.environment(), line.preload());
        synchronized (LOCK) {
            while (ending) {
                try {
                    LOCK.wait();  // the JVM halts once the hook has ended the board
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            Process p;
            try {
                p = pb.start();
            } catch (IOException e) {
                // Found a moment ago, gone or refused now.
                throw new SetupFault(126, "cannot run " + line.command().get(0) + ": " + e.getMessage());
            }
            program = p;
            board.started(p);
            return p;
        }
    }
}
