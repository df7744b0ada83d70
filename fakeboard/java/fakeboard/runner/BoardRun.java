package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.CallsFile;
import fakeboard.NullModem;
import fakeboard.Panel;
import fakeboard.page.PageServer;
import fakeboard.page.RecentCalls;
import fakeboard.scenario.Escaped;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;

/**
 * The board one run of the command gets: its panel and calls files, the
 * serial cable, and the threads that feed them and the run's page, which
 * shows it from its start on. Each scenario gets a fresh one, so that
 * nothing a program left on the last board is seen on the next.
 */
final class BoardRun implements AutoCloseable {
    final Path dir, panelFile, callsFile;
    final Panel panel;
    private final CallsFile calls;
    final NullModem cable;
    final PageServer server;
    final String page;
    private final CallsFeed feed;
    private final Thread pump;

    /** A board shown on the run's page, server, whose address is page. */
    BoardRun(PageServer server, String page, PrintStream trace) throws IOException {
        dir = Files.createTempDirectory("virtual-board");
        panelFile = dir.resolve("panel");
        callsFile = dir.resolve("calls");
        Panel p = null;
        CallsFile f = null;
        try {
            p = Panel.create(panelFile);
            f = CallsFile.create(callsFile);
            cable = NullModem.plugIn();
        } catch (IOException | RuntimeException e) {
            deleteFiles();
            if (f != null)
                f.close();
            if (p != null)
                p.close();
            throw e;
        }
        panel = p;
        calls = f;
        this.server = server;
        this.page = page;
        RecentCalls recent = new RecentCalls();
        server.show(panel, recent);
        feed = new CallsFeed(calls, trace, recent);
        feed.start();
        // From before the program starts, so that a scenario may take the far end first.
        pump = new Thread(() -> FarEndStandIn.pump(cable, panel), "serial");
        pump.setDaemon(true);
        pump.start();
    }

    /** Where the page is and the serial line's far end, on standard error. */
    void banner(CommandLine line, Path located) {
        // The program's standard output holds only what it writes.
        System.err.println("Virtual board: watch it at " + page);
        System.err.println("Serial port: the app's end " + cable.end(NullModem.APP)
                + "; talk to it from another terminal: picocom -b 115200 " + cable.end(NullModem.FAR));
        if (CommandFile.linkedStatically(located))
            System.err.println(NAME + ": " + Escaped.forTerminal(line.command().get(0)) + " is linked statically: the board cannot be"
                    + " loaded into it, so it sees none of the board's nodes (a dynamically linked build would)");
    }

    /** What the program needs in its environment to run on this board. */
    void environment(Map<String, String> env, String preload) {
        env.remove("BOARD_RUNNER");
        env.remove("BOARD_RUNNER_PATH");
        String before = env.get("LD_PRELOAD");
        env.put("LD_PRELOAD", before == null || before.isEmpty() ? preload : preload + ":" + before);
        env.put(Panel.ENV, panelFile.toString());
        env.put(CallsFile.ENV, callsFile.toString());
        env.put("BOARD_SERIAL", cable.end(NullModem.APP));
        env.put("BOARD_SERIAL_FAR", cable.end(NullModem.FAR));
        env.put("BOARD_PAGE", page);
    }

    /** The program runs: the page watches it. */
    void started(Process p) {
        server.programStarted(p);
    }

    /** Why the board's files no longer hold what the board wrote there (a program spoilt them), or null. */
    String damage() {
        String why = panel.fileDamage();
        return why != null ? why : calls.damage();
    }

    /** The program has ended: its last calls to the trace and the page. */
    void ended() {
        feed.take();
    }

    /** Stops the board's threads and takes its files away; the page shows it until the next board. */
    @Override
    public void close() {
        feed.stop();
        pump.interrupt();
        try {
            pump.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        cable.close();
        deleteFiles();
        calls.close();
        panel.close();
    }

    void deleteFiles() {
        try {
            Files.deleteIfExists(callsFile);
            Files.deleteIfExists(panelFile);
            Files.deleteIfExists(dir);
        } catch (IOException e) {
            // A temporary file left behind is all.
        }
    }
}
