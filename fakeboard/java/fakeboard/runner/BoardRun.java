package fakeboard.runner;

import fakeboard.CallsFile;
import fakeboard.NullModem;
import fakeboard.Panel;
import fakeboard.page.PageServer;
import fakeboard.page.RecentCalls;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;

/**
 * The board one run of the command gets: its panel and calls files, the
 * serial cable, the page's server and the threads that feed them. Each
 * scenario gets a fresh one, so that nothing a program left on the last
 * board is seen on the next.
 */
final class BoardRun implements AutoCloseable {
    final Path dir, panelFile, callsFile;
    final Panel panel;
    private final CallsFile calls;
    final NullModem cable;
    final PageServer server;
    final String page;
    final int port;
    private final CallsFeed feed;
    private final Thread pump;

    /**
     * A board whose page carries key, served at port (when only, at that
     * port or not at all: the IOException whose cause is a BindException).
     */
    BoardRun(String key, int port, boolean only, PrintStream trace) throws IOException {
        dir = Files.createTempDirectory("virtual-board");
        panelFile = dir.resolve("panel");
        callsFile = dir.resolve("calls");
        panel = Panel.create(panelFile);
        calls = CallsFile.create(callsFile);
        cable = NullModem.plugIn();
        RecentCalls recent = new RecentCalls();
        server = new PageServer(panel, recent, key);
        try {
            this.port = server.start(port, only);
        } catch (IOException e) {
            cable.close();
            deleteFiles();
            calls.close();
            panel.close();
            throw e;
        }
        page = "http://127.0.0.1:" + this.port + "/?key=" + key;
        feed = new CallsFeed(calls, trace, recent);
        feed.start();
        // From before the program starts, so that a scenario may take the far end first.
        pump = new Thread(() -> SerialAnswerer.pump(cable, panel), "serial");
        pump.setDaemon(true);
        pump.start();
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

    /** Stops the board's threads and its page, and takes its files away. */
    @Override
    public void close() {
        feed.stop();
        pump.interrupt();
        try {
            pump.join();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        server.stop();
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
