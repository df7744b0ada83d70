package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.NullModem;
import fakeboard.page.PageServer;
import fakeboard.scenario.Escaped;
import java.io.IOException;
import java.io.PrintStream;
import java.net.BindException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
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
 * The page's address carries a key made for this run; /state and /input
 * answer only requests that bring it, and /input only from the page's own
 * origin.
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

    /** Why the run cannot go on, with its status: 125 for the runner's own, 126 or 127 for the command. */
    static final class SetupFault extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        SetupFault(int status, String why) {
            super(why);
            this.status = status;
        }
    }

    /** Status for a fault of the runner's own (a port taken, a file it cannot write), as env(1)'s. */
    static final int SETUP_FAULT = 125;

    /** The board now running and its program, for the shutdown hook; guarded by RUN. */
    private static final Object RUN = new Object();
    private static BoardRun current;
    private static Process program;
    /** The run ends: by its own exit, or stopped from outside (the hook has begun). */
    private static boolean ending;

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
            refused.forEach(why -> System.err.println(NAME + ": " + why));
            exit(SETUP_FAULT);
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
            BoardRun b;
            Process p;
            boolean stopped;
            synchronized (RUN) {
                stopped = !ending;
                ending = true;
                b = current;
                p = program;
            }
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
            Path located = located(command.get(0));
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
                throw new SetupFault(SETUP_FAULT, "port " + line.port() + " is taken; name another with --port,"
                        + " or --port 0 for any free one");
            }
            String page = "http://127.0.0.1:" + port + "/?key=" + key;
            if (scenarios != null)
                exit(scenarios.run(server, page, traceOut, located));
            BoardRun board = board(server, page, traceOut);
            banner(board, line, located);
            if (recorder != null)
                recorder.starting(board.panel, server);
            Process p = start(board, line);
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
            fault(scenarios, "the board could not be made: " + e.getMessage(), SETUP_FAULT);
        } catch (RuntimeException e) {
            fault(scenarios, "the runner failed: " + e, SETUP_FAULT);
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
        synchronized (RUN) {
            ending = true;
        }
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

    /** A new board for one run of the command, shown on the run's page. */
    static BoardRun board(PageServer server, String page, PrintStream trace) throws IOException {
        BoardRun b = new BoardRun(server, page, trace);
        synchronized (RUN) {
            current = b;
        }
        return b;
    }

    /** Where the page is and the serial line's far end, on standard error. */
    static void banner(BoardRun board, CommandLine line, Path located) {
        // The program's standard output holds only what it writes.
        System.err.println("Virtual board: watch it at " + board.page);
        System.err.println("Serial port: the app's end " + board.cable.end(NullModem.APP)
                + "; talk to it from another terminal: picocom -b 115200 " + board.cable.end(NullModem.FAR));
        if (linkedStatically(located))
            System.err.println(NAME + ": " + Escaped.forTerminal(line.command().get(0)) + " is linked statically: the board cannot be"
                    + " loaded into it, so it sees none of the board's nodes (a dynamically linked build would)");
    }

    /** The command, started on the board; never once the run is stopped. */
    static Process start(BoardRun board, CommandLine line) throws SetupFault {
        ProcessBuilder pb = new ProcessBuilder(line.command()).inheritIO();
        board.environment(pb.environment(), line.preload());
        synchronized (RUN) {
            while (ending) {
                try {
                    RUN.wait();  // the JVM halts once the hook has ended the board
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

    /**
     * The file the command names, as the shell would find it: the first
     * executable one on PATH, else the first that exists; null when none does.
     */
    static Path located(String cmd) {
        List<Path> tried = new ArrayList<>();
        if (cmd.contains("/")) {
            tried.add(Path.of(cmd));
        } else {
            String path = System.getenv("PATH");
            for (String d : (path == null ? "" : path).split(":", -1))
                tried.add(Path.of(d.isEmpty() ? "." : d, cmd));
        }
        Path found = null;
        for (Path t : tried) {
            if (Files.isRegularFile(t) && Files.isExecutable(t))
                return t;
            if (found == null && Files.exists(t))
                found = t;
        }
        return found;
    }

    /**
     * Whether the program is an ELF file that names no program interpreter:
     * linked statically, it loads no library, the board's included.
     */
    static boolean linkedStatically(Path program) {
        try (FileChannel f = FileChannel.open(program, StandardOpenOption.READ)) {
            ByteBuffer h = ByteBuffer.allocate(64);
            f.read(h, 0);
            if (h.position() < 52 || h.getInt(0) != 0x7f454c46)
                return false;
            boolean wide = h.get(4) == 2;
            h.order(h.get(5) == 2 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
            long table = wide ? h.getLong(32) : h.getInt(28) & 0xFFFFFFFFL;
            int size = h.getShort(wide ? 54 : 42) & 0xFFFF, count = h.getShort(wide ? 56 : 44) & 0xFFFF;
            if (size < 4 || count == 0 || (long) size * count > 1 << 20)
                return false;
            ByteBuffer t = ByteBuffer.allocate(size * count).order(h.order());
            while (t.hasRemaining() && f.read(t, table + t.position()) > 0) {
                // All of the table, or what the file holds of it.
            }
            for (int i = 0; i + 4 <= t.position(); i += size)
                if (t.getInt(i) == PT_INTERP)
                    return false;
            return t.position() == size * count;
        } catch (IOException e) {
            return false;
        }
    }

    private static final int PT_INTERP = 3;
}
