import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fakeboard.CallsLayout;
import fakeboard.PanelLayout;
import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.RandomAccessFile;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The virtual board's runner and page server by plain requests, as
 * build/run-board and ./dev.sh board start them: what a wrong command
 * line gets, the key and origin every request needs, stalled clients,
 * the far end's stand-in's lines and floods, and a damaged panel.
 */
@Timeout(value = 40, threadMode = Timeout.ThreadMode.SEPARATE_THREAD)
class PageServerTest {
    private static final String RUN_BOARD = System.getProperty("board.runBoard");
    private static final String DEV_SH = System.getProperty("board.devSh");
    private static final String BUILD = System.getProperty("board.build");
    /** A program that changes the board as it is told (tests/fakeboard/panel_program.c). */
    private static final String PANEL_PROGRAM = System.getProperty("board.panelProgram");
    private static final Duration WAIT = Duration.ofSeconds(20);

    private final List<Process> started = new ArrayList<>();
    private final HttpClient http = HttpClient.newBuilder().connectTimeout(WAIT).build();

    @AfterEach
    void endBoards() throws InterruptedException {
        for (Process p : started) {
            p.destroy();
            if (!p.waitFor(10, TimeUnit.SECONDS))
                p.destroyForcibly();
        }
    }

    /** What a finished command printed and its status. */
    record Ran(int status, String out, String err) {}

    private Ran run(Path dir, List<String> command, String... env) throws Exception {
        ProcessBuilder pb = new ProcessBuilder(command).directory(dir.toFile());
        for (int i = 0; i < env.length; i += 2)
            pb.environment().put(env[i], env[i + 1]);
        Process p = pb.start();
        started.add(p);
        p.getOutputStream().close();
        var out = p.getInputStream().readAllBytes();
        var err = p.getErrorStream().readAllBytes();
        assertTrue(p.waitFor(60, TimeUnit.SECONDS), "ended by itself: " + command);
        return new Ran(p.exitValue(), new String(out, StandardCharsets.UTF_8),
                new String(err, StandardCharsets.UTF_8));
    }

    // ---- the command line

    @ParameterizedTest(name = "run-board {0}")
    @CsvSource(delimiter = '|', value = {
        "--port abc -- true       | 2   | --port takes a port number from 0 to 65535, not \"abc\"",
        "--port                   | 2   | --port takes a port number (0 for any free one)",
        "--port 70000 -- true     | 2   | --port takes a port number from 0 to 65535, not \"70000\"",
        "--port -5 -- true        | 2   | --port takes a port number from 0 to 65535, not \"-5\"",
        "--colour -- true         | 2   | no option --colour",
        "--port 0                 | 2   | no command to run on the board",
        "--port 0 -- no-such-cmd  | 127 | no such command: no-such-cmd",
        "--port 0 -- ./missing    | 127 | no such command: ./missing",
        "--port 0 -- /            | 126 | cannot run /: not an executable program",
        "--trace=/no/such/dir/t -- true | 125 | cannot write the trace to /no/such/dir/t: no such directory",
        "--record /no/such/dir/r -- true | 125 | cannot write the recording to /no/such/dir/r: no such directory",
        "--record /tmp -- true    | 125 | cannot write the recording to /tmp: it is a directory",
        "--record                 | 2   | --record takes the file to write the scenario to",
        "--record r --scenario s -- true | 2 | --record writes what a person does on the page; a scenario sets",
    })
    void wrongInputGetsOneLineAndAStatus(String args, int status, String message) throws Exception {
        List<String> cmd = new ArrayList<>(List.of(RUN_BOARD));
        cmd.addAll(List.of(args.split(" +")));
        Ran r = run(Path.of(BUILD), cmd);
        assertEquals(status, r.status(), r.err());
        assertEquals("", r.out(), "nothing served, nothing run");
        String[] lines = r.err().split("\n");
        assertEquals(1, lines.length, r.err());
        assertTrue(lines[0].startsWith("run-board: " + message), lines[0]);
    }

    /** A FIFO where the run would write a file is refused, one line each, before the program starts. */
    @Test
    void aFifoAtAFileTheRunWritesIsRefusedBeforeAnythingStarts() throws Exception {
        Path dir = Files.createTempDirectory("fifos");
        try {
            Path trace = dir.resolve("trace"), recording = dir.resolve("r.yaml"), started = dir.resolve("started");
            for (Path f : List.of(trace, recording))
                assertEquals(0, new ProcessBuilder("mkfifo", f.toString()).start().waitFor());
            Ran r = run(dir, List.of(RUN_BOARD, "--port", "0", "--trace=" + trace, "--record", recording.toString(),
                    "--", "touch", started.toString()));
            assertEquals(125, r.status(), r.err());
            assertEquals("run-board: cannot write the trace to " + trace + ": it is a FIFO, not a regular file\n"
                    + "run-board: cannot write the recording to " + recording + ": it is a FIFO, not a regular file\n",
                    r.err());
            assertFalse(Files.exists(started));
        } finally {
            try (var left = Files.list(dir)) {
                for (Path p : left.toList())
                    Files.delete(p);
            }
            Files.delete(dir);
        }
    }

    @Test
    void anAskedForPortThatIsTakenIsRefusedAndPortZeroTakesAnyFreeOne() throws Exception {
        try (ServerSocket taken = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            int port = taken.getLocalPort();
            Ran r = run(Path.of(BUILD), List.of(RUN_BOARD, "--port", String.valueOf(port), "--", "true"));
            assertEquals(125, r.status(), r.err());
            assertEquals("run-board: port " + port + " is taken; name another with --port,"
                    + " or --port 0 for any free one\n", r.err());
            assertFalse(r.err().contains("watch it at"), r.err());
        }
        Ran free = run(Path.of(BUILD), List.of(RUN_BOARD, "--port", "0", "--", "true"));
        assertEquals(0, free.status(), free.err());
        assertTrue(free.err().matches("(?s)Virtual board: watch it at http://127\\.0\\.0\\.1:[1-9][0-9]*/\\?key=.*"),
                free.err());
    }

    @Test
    void helpListsTheOptions() throws Exception {
        Ran r = run(Path.of(BUILD), List.of(RUN_BOARD, "--help"));
        assertEquals(0, r.status(), r.err());
        assertEquals("", r.err());
        assertTrue(r.out().startsWith("usage: run-board [--port N] [--stay] [--trace[=FILE]] [--scenario FILE]..."
                + " [--junit FILE] [--record FILE] [--] COMMAND...\n"), r.out());
        for (String option : List.of("--port N", "--stay", "--trace[=FILE]", "--scenario FILE", "--junit FILE",
                "--record FILE"))
            assertTrue(r.out().contains("\n  " + option + " "), option);
    }

    /** ./dev.sh board names itself, and runs the program where it was called. */
    @Test
    void devShBoardRunsTheCommandWhereItWasCalled() throws Exception {
        Path here = Files.createTempDirectory("called-from");
        try {
            String[] env = {"BUILD", BUILD, "JOBS", "2"};
            // Its standard output holds what the program wrote and nothing else:
            // neither the build's lines nor the board's.
            Ran r = run(here, List.of(DEV_SH, "board", "--", "pwd"), env);
            assertEquals(0, r.status(), r.err());
            assertEquals(here.toRealPath() + "\n", r.out());
            assertTrue(r.err().startsWith("Virtual board: watch it at "), r.err());

            Ran none = run(here, List.of(DEV_SH, "board"), env);
            assertEquals(2, none.status(), none.err());
            String last = none.err().substring(none.err().stripTrailing().lastIndexOf('\n') + 1);
            assertTrue(last.startsWith(DEV_SH + " board: no command to run on the board; usage: "
                    + DEV_SH + " board "), last);
            assertFalse(none.err().contains("run-board"), none.err());
        } finally {
            Files.delete(here);
        }
    }

    /**
     * The program's standard output holds only what it writes; the board's
     * lines go to standard error, with one more for a program linked
     * statically, which the board cannot reach.
     */
    @Test
    void theProgramsOutputIsItsOwnAndAStaticProgramIsNamed() throws Exception {
        Ran own = run(Path.of(BUILD), List.of(RUN_BOARD, "--port", "0", "--", "sh", "-c", "printf 'one\\ntwo'"));
        assertEquals(0, own.status(), own.err());
        assertEquals("one\ntwo", own.out());
        String[] banner = own.err().split("\n");
        assertEquals(2, banner.length, own.err());
        assertTrue(banner[0].startsWith("Virtual board: watch it at http://127.0.0.1:"), banner[0]);
        assertTrue(banner[1].startsWith("Serial port: the app's end /dev/pts/"), banner[1]);

        String boardcheck = BUILD + "/tools/boardcheck/boardcheck";
        Ran alone = run(Path.of(BUILD), List.of(RUN_BOARD, "--port", "0", "--", boardcheck, "--quiet"));
        assertEquals(1, alone.status(), alone.err());
        assertTrue(alone.out().contains("/dev/corelamp (LEDs): missing"), alone.out());
        String[] lines = alone.err().split("\n");
        assertEquals(3, lines.length, alone.err());
        assertEquals("run-board: " + boardcheck + " is linked statically: the board cannot be loaded into it,"
                + " so it sees none of the board's nodes (a dynamically linked build would)", lines[2]);
    }

    // ---- a board while it runs

    /** A board started with --port 0; its printed address, key and serial ends. */
    final class Board {
        final Process process;
        final String page, key, appEnd;
        final BufferedReader out, err;

        Board(String... command) throws Exception {
            List<String> cmd = new ArrayList<>(List.of(RUN_BOARD, "--port", "0"));
            cmd.addAll(List.of(command));
            process = new ProcessBuilder(cmd).start();
            started.add(process);
            out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            err = new BufferedReader(new InputStreamReader(process.getErrorStream(), StandardCharsets.UTF_8));
            // The board's own lines come on standard error, a scenario's name first.
            String first = err.readLine();
            if (first != null && first.startsWith("scenario "))
                first = err.readLine();
            Matcher page = Pattern.compile("watch it at (http://127\\.0\\.0\\.1:[0-9]+/)(?:\\?key=)?([0-9a-f]{32})?$")
                    .matcher(first);
            assertTrue(page.find(), first);
            this.page = page.group(1);
            key = page.group(2);
            Matcher serial = Pattern.compile("the app's end (\\S+);").matcher(err.readLine());
            assertTrue(serial.find());
            appEnd = serial.group(1);
        }

        /** The next line the program prints. */
        String line() throws IOException {
            return out.readLine();
        }

        /** The next line the board (or the program) prints on standard error. */
        String errLine() throws IOException {
            return err.readLine();
        }

        HttpResponse<String> state() throws Exception {
            return http.send(HttpRequest.newBuilder(URI.create(page + "state")).header("X-Board-Key", key)
                    .timeout(WAIT).build(), HttpResponse.BodyHandlers.ofString());
        }

        String json() throws Exception {
            HttpResponse<String> r = state();
            assertEquals(200, r.statusCode(), r.body());
            return r.body();
        }

        int input(String body) throws Exception {
            return send("input", body).statusCode();
        }

        /** A POST from the page's own origin, with the key. */
        HttpResponse<String> send(String path, String body) throws Exception {
            return http.send(HttpRequest.newBuilder(URI.create(page + path)).header("X-Board-Key", key)
                    .header("Origin", page.substring(0, page.length() - 1))
                    .POST(HttpRequest.BodyPublishers.ofString(body)).timeout(WAIT).build(),
                    HttpResponse.BodyHandlers.ofString());
        }

        int port() {
            return URI.create(page).getPort();
        }
    }

    /** A long scenario's steps come in /state 200 at a time, around the one running. */
    @Test
    void aLongScenarioIsShownAroundItsRunningStep() throws Exception {
        Path file = Files.createTempFile("long-scenario", ".yaml");
        try {
            // Step i (from 0) on line i + 2; the 250th waits long enough to be seen running.
            StringBuilder y = new StringBuilder("steps:\n");
            for (int i = 0; i < 600; i++)
                y.append(i == 249 ? "  - delay: 30s\n" : "  - expect-no-refused-call\n");
            Files.writeString(file, y);
            Board b = new Board("--scenario", file.toString(), "--", "sleep", "60");
            assertTrue(until(b, "\"current\":249,"), b.json());
            String shown = b.json();
            assertTrue(shown.contains("\"count\":600,\"current\":249,\"outcome\":null,\"first\":149,"), shown);
            assertEquals(200, shown.split("\"line\":", -1).length - 1, shown);
            assertTrue(shown.contains("\"steps\":[{\"line\":151,\"step\":\"expect-no-refused-call\",\"result\":\"ok\","),
                    shown);
            assertTrue(shown.contains("{\"line\":251,\"step\":\"delay 30s\",\"result\":\"running\",\"seconds\":null,"),
                    shown);
            assertTrue(shown.contains("{\"line\":350,\"step\":\"expect-no-refused-call\",\"result\":null,"
                    + "\"seconds\":null,\"message\":null}]}"), shown);
        } finally {
            Files.delete(file);
        }
    }

    @Test
    void theKeyTheAddressCarriesIsNeededForStateInputAndCalls() throws Exception {
        Board b = new Board("--", "sleep", "30");
        HttpResponse<String> none = http.send(HttpRequest.newBuilder(URI.create(b.page + "state")).build(),
                HttpResponse.BodyHandlers.ofString());
        assertEquals(403, none.statusCode());
        assertFalse(none.body().contains("serial"), none.body());
        assertTrue(b.json().contains("\"running\":true"));
        assertEquals(200, b.input("switch=7"));
        assertTrue(b.json().contains("\"inputs\":{\"switches\":133,"), b.json());
        // The calls panel's list likewise.
        assertEquals(403, http.send(HttpRequest.newBuilder(URI.create(b.page + "calls")).build(),
                HttpResponse.BodyHandlers.ofString()).statusCode());
        HttpResponse<String> calls = http.send(HttpRequest.newBuilder(URI.create(b.page + "calls"))
                .header("X-Board-Key", b.key).build(), HttpResponse.BodyHandlers.ofString());
        assertEquals(200, calls.statusCode());
        assertTrue(calls.body().contains("\"calls\":["), calls.body());
        // Another run, another key.
        Board other = new Board("--", "sleep", "30");
        assertFalse(other.key.equals(b.key));
    }

    /** The events of a stream read as they come, on a thread of their own: each as "NAME DATA". */
    final class Events implements AutoCloseable {
        final HttpResponse<java.util.stream.Stream<String>> answer;
        final LinkedBlockingQueue<String> got = new LinkedBlockingQueue<>();
        private final Thread reader;

        Events(Board b) throws Exception {
            answer = http.send(HttpRequest.newBuilder(URI.create(b.page + "events")).header("X-Board-Key", b.key)
                    .build(), HttpResponse.BodyHandlers.ofLines());
            reader = new Thread(() -> {
                String name = null;
                StringBuilder data = new StringBuilder();
                try {
                    for (java.util.Iterator<String> lines = answer.body().iterator(); lines.hasNext();) {
                        String line = lines.next();
                        if (line.startsWith("event: "))
                            name = line.substring(7);
                        else if (line.startsWith("data: "))
                            data.append(line.substring(6));
                        else if (line.isEmpty() && name != null) {
                            got.add(name + " " + data);
                            name = null;
                            data.setLength(0);
                        }
                    }
                } catch (java.io.UncheckedIOException e) {
                    // Cut off by the server: the end as well.
                }
                got.add("end");
            });
            reader.setDaemon(true);
            reader.start();
        }

        /** The next event named name whose data holds what, within WAIT; those before it passed over. */
        String next(String name, String what) throws InterruptedException {
            long end = System.nanoTime() + WAIT.toNanos();
            for (String e; (e = got.poll(Math.max(1, end - System.nanoTime()), TimeUnit.NANOSECONDS)) != null;)
                if (e.startsWith(name + " ") && e.contains(what) || e.equals("end"))
                    return e;
            return "none like " + name + " " + what;
        }

        @Override
        public void close() {
            answer.body().close();
        }
    }

    /**
     * The page's events by plain requests, with a program that counts on
     * the digits every 5 ms once the switches change: the state at once, an
     * input pushed as the board takes it, then each count, and a notice of
     * new calls, whose list folds the program's identical reads into one
     * line. A client that opens a stream and takes nothing while the board
     * changes is closed; beyond the most streams, a new one closes the
     * oldest.
     */
    @Test
    void theEventsPushEachChangeAndCloseAStreamNobodyTakes() throws Exception {
        Board b = new Board("--", PANEL_PROGRAM, "count", "5");
        try (Events events = new Events(b); Socket quiet = new Socket()) {
            assertEquals(200, events.answer.statusCode());
            assertEquals("text/event-stream;charset=utf-8",
                    events.answer.headers().firstValue("Content-Type").orElse("").replace(" ", ""));
            assertEquals("no-store", events.answer.headers().firstValue("Cache-Control").orElse(""));
            String first = events.next("state", "");
            assertTrue(first.contains("\"running\":true") && first.contains("\"digits\":null"), first);
            quiet.setReceiveBufferSize(4096);
            quiet.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), b.port()));
            quiet.getOutputStream().write(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + b.port() + "\r\nX-Board-Key: "
                    + b.key + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));

            assertEquals(200, b.input("switches=42"));
            String taken = events.next("state", "\"inputs\":{\"switches\":42,");
            assertTrue(taken.contains("\"switches\":42,"), taken);
            String counted = events.next("state", "\"digits\":3,");
            assertTrue(counted.contains("\"switches\":42,"), counted);
            assertTrue(events.next("calls", "").matches("calls [0-9]+"));
            String calls = http.send(HttpRequest.newBuilder(URI.create(b.page + "calls?node=/dev/togglebank"))
                    .header("X-Board-Key", b.key).build(), HttpResponse.BodyHandlers.ofString()).body();
            Matcher folded = Pattern.compile("\"count\":([0-9]+),\"first\":[0-9.]+,\"pid\":[0-9]+,\"tid\":[0-9]+,"
                    + "\"node\":\"/dev/togglebank\",\"op\":\"read\"").matcher(calls);
            assertTrue(folded.find() && Integer.parseInt(folded.group(1)) > 1, calls);

            // Taken from by nobody: closed once the server has waited 3 s for its client to take more.
            quiet.setSoTimeout(10_000);
            long t = System.nanoTime();
            Thread.sleep(4000);
            try {
                quiet.getInputStream().readAllBytes();
            } catch (IOException e) {
                // Reset: closed as well.
            }
            assertTrue(System.nanoTime() - t < 10_000_000_000L, "the quiet stream closed");

            List<Socket> more = new ArrayList<>();
            try {
                for (int i = 0; i < 16; i++) {
                    Socket s = new Socket(InetAddress.getLoopbackAddress(), b.port());
                    more.add(s);
                    s.getOutputStream().write(("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + b.port()
                            + "\r\nX-Board-Key: " + b.key + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
                }
                assertEquals("end", events.next("end", ""), "the oldest stream closed for the newest");
            } finally {
                for (Socket s : more)
                    s.close();
            }
        }
    }

    /** A refused call comes marked in the calls panel's list, its errno named. */
    @Test
    void aRefusedCallIsMarkedInTheCallsList() throws Exception {
        // The switches' node is read-only: a shell's write to it is refused.
        Board b = new Board("--", "sh", "-c", "printf x > /dev/togglebank; exec sleep 30");
        long end = System.nanoTime() + WAIT.toNanos();
        String body = "";
        while (System.nanoTime() < end && !body.contains("/dev/togglebank")) {
            body = http.send(HttpRequest.newBuilder(URI.create(b.page + "calls?node=/dev/togglebank"))
                    .header("X-Board-Key", b.key).build(), HttpResponse.BodyHandlers.ofString()).body();
            Thread.sleep(20);
        }
        assertTrue(body.matches("(?s).*\"op\":\"open\",\"refused\":true,"
                + "\"text\":\"open\\(O_WRONLY\\|O_CREAT\\|O_TRUNC\\) = -1 EACCES\".*"), body);
    }

    /** A client that stalls one way. */
    static final class Staller implements AutoCloseable {
        final String kind;
        final Socket socket;
        /** Requests sent whose answers it does not take. */
        private final int asked;
        private final long opened = System.nanoTime();

        /** Connects and sends what the kind sends, then holds, or trickles a byte every 200 ms. */
        Staller(int port, String kind, String sent, boolean trickle, int asked) throws IOException {
            this.kind = kind;
            this.asked = asked;
            socket = new Socket();
            if (asked > 0)
                socket.setReceiveBufferSize(4096);  // the server's answers soon wait
            socket.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), port));
            OutputStream out = socket.getOutputStream();
            out.write(sent.getBytes(StandardCharsets.US_ASCII));
            out.flush();
            if (trickle) {
                Thread t = new Thread(() -> {
                    try {
                        for (;;) {
                            Thread.sleep(200);
                            out.write('a');
                        }
                    } catch (IOException | InterruptedException e) {
                        // Cut off, or closed by the test.
                    }
                });
                t.setDaemon(true);
                t.start();
            }
        }

        /** Whether the server has closed the connection, waiting up to ms for it. */
        boolean cutOff(int ms) throws IOException, InterruptedException {
            socket.setSoTimeout(ms);
            try {
                if (asked == 0)
                    return socket.getInputStream().read() < 0;
                // Its answers left untaken well past the server's 3 s, then
                // taken: fewer than it asked for came before the end.
                Thread.sleep(Math.max(0, 4500 - (System.nanoTime() - opened) / 1_000_000));
                String got = new String(socket.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
                return got.split("HTTP/1.1 200 ", -1).length - 1 < asked;
            } catch (java.net.SocketTimeoutException e) {
                return false;
            } catch (IOException e) {
                return true;    // reset
            }
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }

    /** The kinds of stall. */
    private static Staller stall(Board b, int kind) throws IOException {
        String host = "Host: 127.0.0.1:" + b.port() + "\r\n", head = host + "X-Board-Key: " + b.key + "\r\n";
        return switch (kind) {
        case 0 -> new Staller(b.port(), "silent", "", false, 0);
        case 1 -> new Staller(b.port(), "one byte", "G", false, 0);
        case 2 -> new Staller(b.port(), "half a header", "GET /state HTTP/1.1\r\n" + head, false, 0);
        case 3 -> new Staller(b.port(), "half a body", "POST /input HTTP/1.1\r\n" + head + "Origin: http://127.0.0.1:"
                + b.port() + "\r\nContent-Length: 20\r\n\r\nswi", false, 0);
        case 4 -> new Staller(b.port(), "a byte of header every 200 ms", "GET /state HTTP/1.1\r\nX-Slow: ", true, 0);
        default -> new Staller(b.port(), "asks for the page 400 times, takes no answer",
                ("GET /?key=" + b.key + " HTTP/1.1\r\n" + host + "\r\n").repeat(400), false, 400);
        };
    }

    private static final int KINDS = 6;

    /** A /state on a connection of its own, as the page's first request; how long it took, in ms. */
    private static double freshState(Board b) throws IOException {
        long t = System.nanoTime();
        try (Socket s = new Socket(InetAddress.getLoopbackAddress(), b.port())) {
            s.setSoTimeout(1000);
            s.getOutputStream().write(("GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + b.port() + "\r\nX-Board-Key: "
                    + b.key + "\r\nConnection: close\r\n\r\n").getBytes(StandardCharsets.US_ASCII));
            String answer = new String(s.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            double ms = (System.nanoTime() - t) / 1e6;
            assertTrue(answer.startsWith("HTTP/1.1 200 ") && answer.contains("\"running\":true"), answer);
            assertTrue(ms < 1000, "answered within 1 s: " + ms + " ms");
            return ms;
        }
    }

    private static String figures(List<Double> ms) {
        List<Double> sorted = new ArrayList<>(ms);
        sorted.sort(null);
        return String.format(java.util.Locale.ROOT, "%d answers, median %.2f ms, max %.2f ms", sorted.size(),
                sorted.get(sorted.size() / 2), sorted.get(sorted.size() - 1));
    }

    /**
     * Clients stalling in every way, 8 of each kind: each /state answers
     * while they stall, and every staller is cut off once its request or
     * its answer is late, the one that trickles a byte now and then too,
     * and the one that takes no answers. Then far more
     * of them than the server keeps open: the oldest are closed to make
     * room and /state still answers. The latencies are printed, not judged.
     */
    @Test
    void stallersOfEveryKindNeverHoldUpTheState() throws Exception {
        Board b = new Board("--", "sleep", "60");
        for (int i = 0; i < 20; i++)
            freshState(b);  // the figures below without the server's first steps
        List<Staller> stallers = new ArrayList<>();
        try {
            for (int i = 0; i < 8 * KINDS; i++)
                stallers.add(stall(b, i % KINDS));
            long start = System.nanoTime();
            List<Double> ms = new ArrayList<>();
            while (System.nanoTime() - start < 2_000_000_000L) {
                ms.add(freshState(b));
                Thread.sleep(10);
            }
            System.out.println("/state beside " + stallers.size() + " stallers: " + figures(ms));
            for (Staller s : stallers)
                assertTrue(s.cutOff(8000), s.kind + ": cut off");
            double held = (System.nanoTime() - start) / 1e9;
            assertTrue(held < 8, "the stallers cut off within 8 s: " + held + " s");
            System.out.printf(java.util.Locale.ROOT, "the %d stallers cut off after %.1f s%n", stallers.size(), held);
            for (Staller s : stallers)
                s.close();
            stallers.clear();

            // Stallers beyond those the server keeps.
            for (int i = 0; i < 384; i++)
                stallers.add(stall(b, i % 3));
            ms.clear();
            for (int i = 0; i < 50; i++)
                ms.add(freshState(b));
            System.out.println("/state beside " + stallers.size() + " new stallers: " + figures(ms));
            int open = 0;
            for (Staller s : stallers)
                open += s.cutOff(1) ? 0 : 1;
            assertTrue(open <= 256, open + " stallers kept open, at most 256");
        } finally {
            for (Staller s : stallers)
                s.close();
        }
    }

    /**
     * The answer to an input holds the board once it took it: what a read
     * gives, not only what a person set. With no program on the board the
     * inputs change and the board's part stays as it was last published.
     */
    @Test
    void anInputIsAnsweredOnceTheBoardHoldsIt() throws Exception {
        Board b = new Board("--", "sleep", "60");
        // The value before, the input, the field a read gives and its value with the input.
        String[][] cases = {
            {"switches=5", "switches=16", "switches", "16"},
            {"switches=16", "switch=7", "switches", "144"},
            {"switches=0", "switches=255", "switches", "255"},
            {"distance=90", "distance=37", "distance", "37"},
            {"heading=10", "heading=271", "heading", "271"},
            {"switches=255", "switches=0", "switches", "0"},
        };
        // From another value each round, so that the old one cannot pass.
        for (int round = 0; round < 5; round++)
            for (String[] c : cases) {
                assertEquals(200, b.input(c[0]));
                HttpResponse<String> r = b.send("input", c[1]);
                assertEquals(200, r.statusCode(), r.body());
                assertEquals(c[3], top(r.body(), c[2]), c[1] + " after " + c[0] + ": " + r.body());
            }
    }

    /**
     * Once the program has ended (--stay) nobody takes the inputs onto the
     * board: the answer comes at once, and it and /state show what a read
     * would give with the input in place; the frames stay as last published.
     */
    @Test
    void afterTheProgramEndedAnInputIsAnsweredAtOnceAndShown() throws Exception {
        Board b = new Board("--stay", "--", "true");
        assertTrue(b.errLine().startsWith("The program ended with status 0"));
        String before = b.json();
        // The input, the field a read gives and its value with the input.
        String[][] cases = {
            {"switches=200", "switches", "200"},
            {"switch=0", "switches", "201"},
            {"distance=37", "distance", "37"},
            {"heading=271", "heading", "271"},
        };
        for (String[] c : cases) {
            HttpResponse<String> r = b.send("input", c[0]);
            assertEquals(200, r.statusCode(), r.body());
            assertEquals(c[2], top(r.body(), c[1]), c[0] + ": " + r.body());
            assertEquals(c[2], top(b.json(), c[1]), c[0]);
            assertEquals(top(before, "frames"), top(r.body(), "frames"), r.body());
        }
        assertTrue(b.json().contains("\"inputs\":{\"switches\":201,\"distance\":37,\"moving\":false,"), b.json());
    }

    /** A field of the state's outer object, as its JSON text. */
    private static String top(String json, String name) {
        int depth = 0;
        boolean text = false;
        for (int i = 0; i < json.length(); i++) {
            char c = json.charAt(i);
            if (text) {
                if (c == '\\')
                    i++;
                else if (c == '"')
                    text = false;
            } else if (c == '"') {
                if (depth == 1 && json.startsWith("\"" + name + "\":", i)) {
                    int from = i + name.length() + 3, to = from;
                    while (to < json.length() && ",}".indexOf(json.charAt(to)) < 0)
                        to++;
                    return json.substring(from, to);
                }
                text = true;
            } else if (c == '{' || c == '[') {
                depth++;
            } else if (c == '}' || c == ']') {
                depth--;
            }
        }
        return null;
    }

    // ---- the far end's stand-in, the test at the app's end

    /** The app's end of the board's serial line, raw, read by a thread of its own. */
    static final class AppEnd implements AutoCloseable {
        final OutputStream out;
        final InputStream in;
        final LinkedBlockingQueue<Integer> got = new LinkedBlockingQueue<>();
        final Thread reader;

        AppEnd(String path) throws IOException {
            out = new FileOutputStream(path);
            in = new FileInputStream(path);
            reader = new Thread(() -> {
                byte[] buf = new byte[8192];
                try {
                    for (int n; (n = in.read(buf)) > 0;)
                        for (int i = 0; i < n; i++)
                            got.add(buf[i] & 0xFF);
                } catch (IOException e) {
                    // Closed.
                }
            });
            reader.setDaemon(true);
            reader.start();
        }

        void send(byte[] b) throws IOException {
            out.write(b);
            out.flush();
        }

        void send(String s) throws IOException {
            send(s.getBytes(StandardCharsets.ISO_8859_1));
        }

        /** The next n bytes the line brings, or what came within the wait. */
        String take(int n) throws InterruptedException {
            StringBuilder s = new StringBuilder();
            long end = System.nanoTime() + WAIT.toNanos();
            while (s.length() < n) {
                Integer b = got.poll(Math.max(0, end - System.nanoTime()), TimeUnit.NANOSECONDS);
                if (b == null)
                    break;
                s.append((char) (int) b);
            }
            return s.toString();
        }

        /** Nothing more comes within a short while. */
        String more() throws InterruptedException {
            Thread.sleep(200);
            StringBuilder s = new StringBuilder();
            for (Integer b; (b = got.poll()) != null;)
                s.append((char) (int) b);
            return s.toString();
        }

        @Override
        public void close() throws IOException {
            out.close();
            in.close();
        }
    }

    @Test
    void eachLineIsAnsweredWhateverEndsItAndNoneIsLost() throws Exception {
        Board b = new Board("--", "sleep", "60");
        try (AppEnd app = new AppEnd(b.appEnd)) {
            // What is sent, in writes of its own, and the answers.
            String[][] cases = {
                {"cr\r", "ok: cr\r"},
                {"lf\n", "ok: lf\r"},
                {"crlf\r\n", "ok: crlf\r"},
                {"split\r|\n", "ok: split\r"},
                {"one\rtwo\n\r\n", "ok: one\rok: two\rok: \r"},
                {" spaced \t\n", "ok:  spaced \t\r"},
                {"bytes \u00ff\u0001\n", "ok: bytes \u00ff\u0001\r"},
            };
            for (String[] c : cases) {
                for (String part : c[0].split("\\|"))
                    app.send(part);
                assertEquals(c[1], app.take(c[1].length()), c[0]);
                assertEquals("", app.more(), c[0]);
            }

            // A burst far beyond a line's buffer: every line, whole and in order.
            StringBuilder burst = new StringBuilder(), answers = new StringBuilder();
            for (int i = 0; i < 3000; i++) {
                burst.append("line ").append(i).append('\n');
                answers.append("ok: line ").append(i).append('\r');
            }
            Thread writer = new Thread(() -> {
                try {
                    app.send(burst.toString());
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            writer.start();
            assertEquals(answers.toString(), app.take(answers.length()));
            writer.join();

            // A flood without line ends: the line is kept to its first 4096
            // bytes, its answer goes whole with its CR, and the board goes on.
            byte[] flood = new byte[1 << 20];
            for (int i = 0; i < flood.length; i++)
                flood[i] = (byte) ('a' + i % 26);
            Thread flooder = new Thread(() -> {
                try {
                    app.send(flood);
                    app.send("\nafter\n");
                } catch (IOException e) {
                    throw new RuntimeException(e);
                }
            });
            flooder.start();
            String expected = "ok: " + new String(flood, 0, 4096, StandardCharsets.ISO_8859_1) + "\r"
                    + "ok: after\r";
            assertEquals(expected, app.take(expected.length()));
            flooder.join();
            assertEquals("", app.more());
        }
    }

    // ---- a damaged panel

    @Test
    void aDamagedPanelIsReportedAndTheBoardGoesOn() throws Exception {
        Board b = new Board("--stay", "--", "sh", "-c", "echo \"panel $FAKEBOARD_PANEL\"");
        String line = b.line();
        assertTrue(line.startsWith("panel /"), line);
        Path panel = Path.of(line.substring(6));
        assertTrue(b.errLine().startsWith("The program ended with status 0"));
        String ended = b.json();
        assertTrue(ended.startsWith("{\"running\":false,"), ended);
        assertTrue(ended.contains("\"damaged\":null"), ended);

        try (RandomAccessFile f = new RandomAccessFile(panel.toFile(), "rw")) {
            // An owner word naming a live process that is none of the board's.
            word(f, PanelLayout.AT_OWNER, 1);
            String owner = b.json();
            assertTrue(owner.startsWith("{\"running\":false,"), owner);
            assertTrue(owner.contains("\"publisher\":null"), owner);
            assertTrue(owner.contains("\"damaged\":\"the panel names process 1 as the board's publisher"), owner);
            word(f, PanelLayout.AT_OWNER, 0);

            // The next frame's counter left odd, as by a program killed while it
            // published: the newest is read as it was.
            int published = word(f, PanelLayout.AT_PUBLISHED);
            word(f, frame(published, PanelLayout.FRAME_SEQ), 2 * published + 1);
            String half = b.json();
            assertTrue(half.contains("\"damaged\":null") && half.contains("\"lcd\""), half);

            // The newest frame's counter overwritten.
            word(f, frame(published - 1, PanelLayout.FRAME_SEQ), 7);
            String spoiltFrame = b.json();
            assertTrue(spoiltFrame.contains("\"damaged\":\"the newest frame's counter was overwritten"), spoiltFrame);
            assertFalse(spoiltFrame.contains("\"lcd\""), spoiltFrame);

            // The serial part's counter left odd: the server takes it over.
            word(f, PanelLayout.AT_SERIAL_SEQ, 9);
            assertTrue(until(b, "\"serial\":{"), "the serial part is written again");

            // No program can cut it short (a mapping past its end would fault), or grow it.
            assertThrows(IOException.class, () -> f.setLength(0));
            assertThrows(IOException.class, () -> f.setLength(PanelLayout.BYTES + 4096));

            // Its header overwritten.
            word(f, PanelLayout.AT_MAGIC, 0);
        }
        String spoilt = b.json();
        assertTrue(spoilt.contains("\"damaged\":\"the panel file's header was overwritten\""), spoilt);
        assertEquals(409, b.input("switch=1"));
        try (AppEnd app = new AppEnd(b.appEnd)) {
            app.send("still there?\n");
            String answer = "ok: still there?\r";
            assertEquals(answer, app.take(answer.length()));
        }
        assertTrue(b.json().startsWith("{\"running\":false,"));
    }

    // ---- the calls file, which every program on the board can write

    /**
     * A program that scribbles the calls file's counter (leaping on, to the
     * negative, back) and every slot, then tries to cut the file short: the
     * board goes on reading what it can and ends with the program's status.
     */
    @Test
    void aScribbledCallsFileStopsNeitherTheTraceNorTheBoard() throws Exception {
        Path dir = Files.createTempDirectory("scribbled");
        Path trace = dir.resolve("trace");
        // put OFFSET BYTES: the bytes (printf's octal escapes) into the calls file.
        String script = String.join("\n",
                "put() { printf \"$2\" | dd of=\"$FAKEBOARD_CALLS\" bs=1 seek=$1 conv=notrunc 2>/dev/null; }",
                "printf '\\001' > /dev/buzzer",
                "n=0; until grep -q 'buzzer write' trace || [ $n -gt 400 ]; do sleep 0.05; n=$((n + 1)); done",
                "next=" + CallsLayout.AT_NEXT,
                "put $next '\\100\\102\\017\\000\\000\\000\\000\\000'; sleep 0.2",  // 1000000
                "put $next '\\040\\241\\007\\000\\000\\000\\000\\200'; sleep 0.2",  // -2^63 + 500000
                "head -c " + (CallsLayout.FILE_BYTES - CallsLayout.AT_SLOT) + " /dev/urandom | dd of=\"$FAKEBOARD_CALLS\""
                        + " bs=4096 seek=" + CallsLayout.AT_SLOT + " oflag=seek_bytes conv=notrunc 2>/dev/null; sleep 0.2",
                "put $next '\\376\\377\\377\\377\\377\\377\\377\\377'; sleep 0.2",  // -2
                "printf '\\002' > /dev/buzzer; sleep 0.2",
                "put $next '\\000\\000\\000\\000\\000\\000\\000\\000'; sleep 0.2",
                "true 2>/dev/null > \"$FAKEBOARD_CALLS\" && exit 9; sleep 0.2",  // cut: refused
                "exit 7");
        try {
            Ran r = run(dir, List.of(RUN_BOARD, "--port", "0", "--trace=" + trace, "--", "sh", "-c", script));
            assertEquals(7, r.status(), r.err());
            assertFalse(r.err().contains("Exception"), r.err());
            String traced = Files.readString(trace);
            assertTrue(traced.matches("(?s).* /dev/buzzer write\\([0-9]+, \\[01\\], 1\\) = 1\n.*"), traced);
        } finally {
            Files.deleteIfExists(trace);
            Files.delete(dir);
        }
    }

    /**
     * A program that cuts the board's files short and grows them again,
     * its own board library unloaded so that only the runner maps them, is
     * refused, and no thread of the runner stops: the scenario's waits, the
     * far end's stand-in, the trace. One that spoils the panel's header
     * fails its scenario, saying so, with the report written.
     */
    @Test
    void noProgramCutsTheBoardsFilesAndOneThatSpoilsThemFailsItsScenario() throws Exception {
        Path dir = Files.createTempDirectory("cut");
        Files.writeString(dir.resolve("board_files.py"), String.join("\n",
                "import os, select, sys, time, tty",
                "if sys.argv[1] == 'cut':",
                "    files = [(os.open(os.environ[v], os.O_RDWR), n)",
                "             for v, n in (('FAKEBOARD_PANEL', " + PanelLayout.BYTES + "), ('FAKEBOARD_CALLS', "
                        + CallsLayout.FILE_BYTES + "))]",
                "    cut = 0",
                "    for i in range(200):",
                "        for fd, n in files:",
                "            try:",
                "                os.ftruncate(fd, 0)",
                "                cut += 1",
                "            except PermissionError:",
                "                pass",
                "            time.sleep(0.001)",
                "            os.ftruncate(fd, n)",
                "    print('cut', cut, 'times', flush=True)",
                "else:",
                "    fd = os.open(os.environ['BOARD_SERIAL'], os.O_RDWR | os.O_NOCTTY)",
                "    tty.setraw(fd)",
                "    os.write(fd, b'ping\\r')",
                "    got = b''",
                "    while b'ok: ping' not in got and select.select([fd], [], [], 10)[0]:",
                "        got += os.read(fd, 100)",
                "    sys.exit(0 if b'ok: ping' in got else 4)", ""));
        String steps = String.join("\n",
                "steps:",
                "  - wait-call: {node: /dev/buzzer, op: write, text: \"\\\\[02\\\\]\"}",
                "    timeout: 20s",
                "  - expect-buzzer: true",
                "  - wait-exit: 0",
                "    timeout: 20s", "");
        Files.writeString(dir.resolve("cut.yaml"), "name: cut\n" + steps);
        Files.writeString(dir.resolve("spoilt.yaml"), "name: spoilt\ninputs:\n  switches: 1\n" + steps);
        // The switches at 1: the panel's magic overwritten.
        String script = String.join("\n",
                "printf '\\001' > /dev/buzzer",
                "env -u LD_PRELOAD python3 board_files.py cut || exit 3",
                "printf '\\002' > /dev/buzzer",
                "python3 board_files.py serial || exit 4",
                "[ \"$(dd if=/dev/togglebank bs=4 count=1 2>/dev/null | od -An -tu4 | tr -d ' ')\" = 1 ] &&",
                "  printf '\\000\\000\\000\\000' | dd of=\"$FAKEBOARD_PANEL\" conv=notrunc 2>/dev/null",
                "exit 0");
        Ran r = run(dir, List.of(RUN_BOARD, "--port", "0", "--trace=trace", "--junit", "report.xml",
                "--scenario", "cut.yaml", "--scenario", "spoilt.yaml", "--", "sh", "-c", script));
        assertEquals(1, r.status(), r.err());
        assertEquals("cut 0 times\ncut 0 times\n", r.out());
        assertFalse(r.err().matches("(?s).*(Exception|Error).*"), r.err());
        assertTrue(r.err().contains("cut.yaml: passed"), r.err());
        String why = "the board's files were damaged: the panel file's header was overwritten";
        assertTrue(r.err().contains("spoilt.yaml: " + why + "\nspoilt.yaml: FAILED"), r.err());
        String report = Files.readString(dir.resolve("report.xml"));
        assertTrue(report.contains("<failure message=\"spoilt.yaml: " + why + "\""), report);
        assertEquals(1, report.split("<failure ", -1).length - 1, report);
        String traced = Files.readString(dir.resolve("trace"));
        assertEquals(2, traced.split(" /dev/buzzer write\\([0-9]+, \\[02\\], 1\\) = 1", -1).length - 1, traced);
        for (String f : List.of("board_files.py", "cut.yaml", "spoilt.yaml", "report.xml", "trace"))
            Files.delete(dir.resolve(f));
        Files.delete(dir);
    }

    private static void word(RandomAccessFile f, int at, int v) throws IOException {
        f.seek(at);
        f.write(ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(v).array());
    }

    private static int word(RandomAccessFile f, int at) throws IOException {
        byte[] b = new byte[4];
        f.seek(at);
        f.readFully(b);
        return ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN).getInt();
    }

    /** Where in the panel a field of frame n lies. */
    private static int frame(int n, int field) {
        return PanelLayout.AT_RING + Integer.remainderUnsigned(n, PanelLayout.FRAMES) * PanelLayout.FRAME_BYTES + field;
    }

    /** Whether /state comes to hold the text within the wait. */
    private static boolean until(Board b, String text) throws Exception {
        long end = System.nanoTime() + WAIT.toNanos();
        do {
            if (b.json().contains(text))
                return true;
            Thread.sleep(50);
        } while (System.nanoTime() < end);
        return false;
    }
}
