package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.page.PageServer;
import fakeboard.scenario.Escaped;
import java.io.IOException;
import java.io.PrintStream;
import java.net.BindException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;

/**
 * Runs a command on the virtual board: makes the panel and the serial
 * cable, serves the page on 127.0.0.1, starts the command with the board
 * preloaded and ends with its exit status.
 *
 * <pre>VirtualBoard --preload LIB [--port N] [--stay] [--trace[=FILE]]
 *     [--scenario FILE]... [--junit FILE] [--record FILE] -- COMMAND...</pre>
 *
 * With --trace every call the command makes on a board node or on the
 * serial port is printed as it happens, one line each, on standard error
 * or into FILE; the page's calls panel shows the newest in any case.
 *
 * The command finds the board's serial port in BOARD_SERIAL (the far end
 * in BOARD_SERIAL_FAR) and the page in BOARD_PAGE. While nobody holds the
 * far end, its stand-in acknowledges each line the app sends (ended by
 * CR, LF or CR LF) with "ok: " and the line, ended by a CR.
 *
 * The page's address carries a key made for this run; /state, /events,
 * /calls and /input answer only requests that bring it, and /input only
 * from the page's own origin.
 *
 * With --scenario the command runs once for each scenario file, each on a
 * fresh board shown on the one page, and the run's status is the
 * scenarios' (Scenarios). A fault of the runner's own (a port taken, a
 * file it cannot write, a board it cannot make) is status 125; a command
 * that is no program 126, none found 127; a run stopped by a signal ends
 * its board's processes, writes what it writes, and ends with 128 and the
 * signal's number, as the JVM does.
 */
public final class VirtualBoard {
    private VirtualBoard() {}

    public static void main(String[] args) throws Exception {
        CommandLine line = CommandLine.parse(args);
        List<String> command = line.command();
        // Every file the run writes, before anything starts.
        List<String> refused = new ArrayList<>();
        OutputFile traceFile = output(line.trace() == null || line.trace().isEmpty() ? null : line.trace(),
                "the trace", refused);
        OutputFile report = output(line.junit(), "the report", refused);
        OutputFile recording = output(line.record(), "the recording", refused);
        if (!refused.isEmpty()) {
            for (OutputFile f : new OutputFile[] {traceFile, report, recording})
                if (f != null)
                    f.close();
            refused.forEach(why -> System.err.println(NAME + ": " + Escaped.forTerminal(why)));
            exit(SetupFault.RUNNERS_OWN);
        }
        PrintStream traceOut = line.trace() == null ? null : traceFile == null ? System.err
                : new PrintStream(traceFile.stream(), false, StandardCharsets.UTF_8);
        if (traceFile != null)
            traceFile.place();  // there as the run goes, for a reader that follows it
        Scenarios scenarios = line.scenarios().isEmpty() ? null : new Scenarios(line, report);
        if (scenarios != null && !scenarios.load())
            exit(2);
        Recorder recorder = recording == null ? null : new Recorder(recording, line.record(), command);
        // Ended from outside, the board takes its processes with it, and the report and recording are written.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            RunState.Now now = RunState.end();
            boolean stopped = now.stopped();
            BoardRun b = now.board();
            Process p = now.program();
            if (stopped && scenarios != null)
                scenarios.stopped(Scenarios.STOPPED);
            if (recorder != null)
                recorder.stopped();
            if (p != null && b != null && (stopped || p.isAlive())) {
                try {
                    BoardProcesses.end(p, b.panelFile);
                } catch (InterruptedException e) {
                    // Ending anyway.
                }
            }
            if (b != null)
                b.deleteFiles();
            if (traceOut != null)
                traceOut.flush();
            if (report != null)
                report.close();     // unless written: what was at its name stays
        }));
        try {
            Path located = CommandFile.located(command.get(0));
            if (located == null || !Files.isRegularFile(located) || !Files.isExecutable(located)) {
                boolean none = located == null;
                throw new SetupFault(none ? 127 : 126, none ? "no such command: " + command.get(0)
                        : "cannot run " + command.get(0) + ": not an executable program");
            }
            byte[] secret = new byte[16];
            new SecureRandom().nextBytes(secret);
            String key = HexFormat.of().formatHex(secret);
            // One page for the whole run: its port is never freed while the key is good.
            PageServer server = new PageServer(key);
            int port;
            try {
                port = server.start(line.port(), line.portGiven());
            } catch (IOException e) {
                if (!(e.getCause() instanceof BindException))
                    throw e;
                throw new SetupFault(SetupFault.RUNNERS_OWN, "port " + line.port() + " is taken; name another with --port,"
                        + " or --port 0 for any free one");
            }
            String page = "http://127.0.0.1:" + port + "/?key=" + key;
            if (scenarios != null)
                exit(scenarios.run(server, page, traceOut, located));
            BoardRun board = RunState.board(server, page, traceOut);
            board.banner(line, located);
            if (recorder != null)
                recorder.starting(board.panel, server);
            Process p = RunState.start(board, line);
            if (recorder != null)
                recorder.started();
            int status = p.waitFor();
            board.ended();
            if (recorder != null)
                recorder.exited(status);
            if (line.stay()) {
                System.err.println("The program ended with status " + status
                        + "; the page stays at " + page + " until Ctrl-C");
                Thread.currentThread().join();
            }
            // What it left on the board goes with the board.
            int left = BoardProcesses.end(p, board.panelFile).others();
            if (left > 0)
                System.err.println(NAME + ": ended " + left + (left == 1 ? " process" : " processes")
                        + " the program left on the board");
            exit(status);
        } catch (SetupFault e) {
            fault(scenarios, e.getMessage(), e.status);
        } catch (IOException e) {
            fault(scenarios, "the board could not be made: " + e.getMessage(), SetupFault.RUNNERS_OWN);
        } catch (RuntimeException e) {
            fault(scenarios, "the runner failed: " + e, SetupFault.RUNNERS_OWN);
        }
    }

    /** The run cannot go on: one line, the report saying why, and the status. */
    private static void fault(Scenarios scenarios, String why, int status) {
        System.err.println(NAME + ": " + Escaped.forTerminal(why));
        if (scenarios != null)
            scenarios.stopped(why);
        exit(status);
    }

    /** Ends the run with status; the hook then only cleans up. */
    private static void exit(int status) {
        RunState.end();
        System.exit(status);
    }

    /** The file the run writes to given, or null when none is given; a refusal is added to refused. */
    private static OutputFile output(String given, String what, List<String> refused) {
        if (given == null)
            return null;
        try {
            return OutputFile.create(given, what);
        } catch (OutputFile.Refused e) {
            refused.add(e.getMessage());
            return null;
        }
    }
}
