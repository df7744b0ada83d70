package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.NullModem;
import fakeboard.scenario.Scenario;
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
 *     [--scenario FILE]... [--junit FILE] -- COMMAND...</pre>
 *
 * With --trace every call the command makes on a board node or on the
 * serial port is printed as it happens, one line each, on standard error
 * or into FILE; the page's calls panel shows the newest in any case.
 *
 * The command finds the board's serial port in BOARD_SERIAL (the far end
 * in BOARD_SERIAL_FAR) and the page in BOARD_PAGE. While nobody holds the
 * far end, the board answers each line the app sends (ended by CR, LF or
 * CR LF) with "ok: " and the line, ended by a CR.
 *
 * The page's address carries a key made for this run; /state and /input
 * answer only requests that bring it, and /input only from the page's own
 * origin.
 *
 * With --scenario the command runs once for each scenario file, each on a
 * fresh board, and the run's status is the scenarios' (Scenarios).
 */
public final class VirtualBoard {
    private VirtualBoard() {}

    /** The board now running, for the shutdown hook. */
    private static volatile BoardRun current;
    private static volatile Process program;

    public static void main(String[] args) throws Exception {
        CommandLine line = CommandLine.parse(args);
        List<Scenario> scenarios = Scenarios.load(line.scenarios());
        List<String> command = line.command();
        Path located = located(command.get(0));
        if (located == null || !Files.isRegularFile(located) || !Files.isExecutable(located)) {
            boolean none = located == null;
            System.err.println(NAME + ": " + (none ? "no such command: " + command.get(0)
                    : "cannot run " + command.get(0) + ": not an executable program"));
            System.exit(none ? 127 : 126);
        }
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
            System.exit(2);
        }
        Recorder recorder = recording == null ? null : new Recorder(recording, line.record(), command);
        PrintStream traceOut = line.trace() == null ? null : traceFile == null ? System.err
                : new PrintStream(traceFile.stream(), false, StandardCharsets.UTF_8);
        if (traceFile != null)
            traceFile.place();  // there as the run goes, for a reader that follows it
        // Ended from outside, the board takes its program with it.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            if (recorder != null)
                recorder.stopped();
            Process p = program;
            if (p != null)
                p.destroy();
            BoardRun b = current;
            if (b != null)
                b.deleteFiles();
            if (report != null)
                report.close();     // unless written: what was at its name stays
        }));
        byte[] secret = new byte[16];
        new SecureRandom().nextBytes(secret);
        String key = HexFormat.of().formatHex(secret);
        if (scenarios.isEmpty()) {
            BoardRun board = board(key, line.port(), line.portGiven(), traceOut);
            banner(board, line, located);
            if (recorder != null)
                recorder.starting(board.panel, board.server);
            Process p = start(board, line);
            if (recorder != null)
                recorder.started();
            int status = p.waitFor();
            board.ended();
            if (recorder != null)
                recorder.exited(status);
            if (line.stay()) {
                System.err.println("The program ended with status " + status
                        + "; the page stays at " + board.page + " until Ctrl-C");
                Thread.currentThread().join();
            }
            System.exit(status);
        }
        System.exit(new Scenarios(line, key, traceOut, report).run(scenarios, located));
    }

    /** A new board for one run of the command; status 1 when the port asked for is taken. */
    static BoardRun board(String key, int port, boolean only, PrintStream trace) throws IOException {
        try {
            BoardRun b = new BoardRun(key, port, only, trace);
            current = b;
            return b;
        } catch (IOException e) {
            if (!only || !(e.getCause() instanceof BindException))
                throw e;
            System.err.println(NAME + ": port " + port + " is taken; name another with --port,"
                    + " or --port 0 for any free one");
            System.exit(1);
            return null;
        }
    }

    /** Where the page is and the serial line's far end, on standard error. */
    static void banner(BoardRun board, CommandLine line, Path located) {
        // The program's standard output holds only what it writes.
        System.err.println("Virtual board: watch it at " + board.page);
        System.err.println("Serial port: the app's end " + board.cable.end(NullModem.APP)
                + "; talk to it from another terminal: picocom -b 115200 " + board.cable.end(NullModem.FAR));
        if (linkedStatically(located))
            System.err.println(NAME + ": " + line.command().get(0) + " is linked statically: the board cannot be"
                    + " loaded into it, so it sees none of the board's nodes (a dynamically linked build would)");
    }

    /** The command, started on the board. */
    static Process start(BoardRun board, CommandLine line) {
        ProcessBuilder pb = new ProcessBuilder(line.command()).inheritIO();
        board.environment(pb.environment(), line.preload());
        Process p;
        try {
            p = pb.start();
        } catch (IOException e) {
            // Found a moment ago, gone or refused now.
            System.err.println(NAME + ": cannot run " + line.command().get(0) + ": " + e.getMessage());
            System.exit(126);
            return null;
        }
        program = p;
        board.started(p);
        return p;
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
