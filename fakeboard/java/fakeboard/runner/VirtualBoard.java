package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.CallsFile;
import fakeboard.NullModem;
import fakeboard.Panel;
import fakeboard.page.PageServer;
import fakeboard.page.RecentCalls;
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
import java.util.Map;

/**
 * Runs a command on the virtual board: makes the panel and the serial
 * cable, serves the page on 127.0.0.1, starts the command with the board
 * preloaded and ends with its exit status.
 *
 * <pre>VirtualBoard --preload LIB [--port N] [--stay] [--trace[=FILE]] -- COMMAND...</pre>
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
 */
public final class VirtualBoard {
    private VirtualBoard() {}

    public static void main(String[] args) throws Exception {
        CommandLine line = CommandLine.parse(args);
        List<String> command = line.command();
        Path program = located(command.get(0));
        if (program == null || !Files.isRegularFile(program) || !Files.isExecutable(program)) {
            boolean none = program == null;
            System.err.println(NAME + ": " + (none ? "no such command: " + command.get(0)
                    : "cannot run " + command.get(0) + ": not an executable program"));
            System.exit(none ? 127 : 126);
        }

        String trace = line.trace();
        PrintStream traceOut = null;
        try {
            traceOut = trace == null ? null
                    : trace.isEmpty() ? System.err
                    : new PrintStream(Files.newOutputStream(Path.of(trace)), false, StandardCharsets.UTF_8);
        } catch (IOException | java.nio.file.InvalidPathException e) {
            System.err.println(NAME + ": cannot write the trace to " + trace + ": "
                    + (e instanceof java.nio.file.NoSuchFileException ? "no such directory"
                    : e instanceof java.nio.file.AccessDeniedException ? "permission denied" : e.getMessage()));
            System.exit(2);
        }
        Path dir = Files.createTempDirectory("virtual-board");
        Path panelFile = dir.resolve("panel"), callsFile = dir.resolve("calls");
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                Files.deleteIfExists(callsFile);
                Files.deleteIfExists(panelFile);
                Files.deleteIfExists(dir);
            } catch (IOException e) {
                // A temporary file left behind is all.
            }
        }));
        byte[] secret = new byte[16];
        new SecureRandom().nextBytes(secret);
        String key = HexFormat.of().formatHex(secret);
        Panel panel = Panel.create(panelFile);
        NullModem cable = NullModem.plugIn();
        RecentCalls recent = new RecentCalls();
        PageServer server = new PageServer(panel, recent, key);
        String page = "http://127.0.0.1:" + serve(server, line) + "/?key=" + key;
        String app = cable.end(NullModem.APP), far = cable.end(NullModem.FAR);

        ProcessBuilder pb = new ProcessBuilder(command).inheritIO();
        Map<String, String> env = pb.environment();
        env.remove("BOARD_RUNNER");
        String before = env.get("LD_PRELOAD");
        String preload = line.preload();
        env.put("LD_PRELOAD", before == null || before.isEmpty() ? preload : preload + ":" + before);
        env.put(Panel.ENV, panelFile.toString());
        env.put(CallsFile.ENV, callsFile.toString());
        env.put("BOARD_SERIAL", app);
        env.put("BOARD_SERIAL_FAR", far);
        env.put("BOARD_PAGE", page);
        CallsFeed feed = new CallsFeed(CallsFile.create(callsFile), traceOut, recent);
        feed.start();
        // The program's standard output holds only what it writes.
        System.err.println("Virtual board: watch it at " + page);
        System.err.println("Serial port: the app's end " + app + "; talk to it from another terminal:"
                + " picocom -b 115200 " + far);
        if (linkedStatically(program))
            System.err.println(NAME + ": " + command.get(0) + " is linked statically: the board cannot be"
                    + " loaded into it, so it sees none of the board's nodes (a dynamically linked build would)");
        Process p;
        try {
            p = pb.start();
        } catch (IOException e) {
            // Found a moment ago, gone or refused now.
            System.err.println(NAME + ": cannot run " + command.get(0) + ": " + e.getMessage());
            System.exit(126);
            return;
        }
        server.programStarted(p);
        // Ended from outside, the board takes its program with it.
        Runtime.getRuntime().addShutdownHook(new Thread(p::destroy));
        Thread pump = new Thread(() -> SerialAnswerer.pump(cable, panel), "serial");
        pump.setDaemon(true);
        pump.start();
        int status = p.waitFor();
        // The calls made last are shown too.
        feed.take();
        if (line.stay()) {
            System.err.println("The program ended with status " + status
                    + "; the page stays at " + page + " until Ctrl-C");
            Thread.currentThread().join();
        }
        System.exit(status);
    }

    /**
     * The page on 127.0.0.1 at the port asked for; when that one is taken,
     * any free port unless the person asked for this one. Its port.
     */
    private static int serve(PageServer server, CommandLine line) throws IOException {
        try {
            return server.start(line.port(), line.portGiven());
        } catch (IOException e) {
            if (!line.portGiven() || !(e.getCause() instanceof BindException))
                throw e;
            System.err.println(NAME + ": port " + line.port() + " is taken; name another with --port,"
                    + " or --port 0 for any free one");
            System.exit(1);
            return -1;
        }
    }

    /**
     * The file the command names, as the shell would find it: the first
     * executable one on PATH, else the first that exists; null when none does.
     */
    private static Path located(String cmd) {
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
