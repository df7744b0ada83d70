import com.sun.net.httpserver.HttpServer;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Base64;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * The virtual board's page in headless Chromium while the example program
 * runs on the board: the page must show what the program did and carry a
 * switch click to its GetValue; then, while a scenario runs the program,
 * its steps, the one running and each result; then, on a program that
 * counts on the digits 40 times a second, each count as it comes.
 *
 * BrowserTest RUN_BOARD CHROMIUM SCREENSHOT COUNTER -- PROGRAM...
 * (COUNTER: a program that counts on the digits every MS ms once the
 * switches change, as "COUNTER count MS" runs it.)
 */
public final class BrowserTest {
    private static final long WAIT_MS = 15_000;

    public static void main(String[] args) throws Exception {
        Path screenshot = Path.of(args[2]);
        List<String> board = new java.util.ArrayList<>(List.of(args[0], "--port", "0", "--"));
        board.addAll(List.of(args).subList(5, args.length));
        Process run = new ProcessBuilder(board).redirectErrorStream(true).start();
        Path profile = Files.createTempDirectory("board-browser");
        Browser browser = null;
        int failures = 0;
        try {
            BufferedReader out = new BufferedReader(new InputStreamReader(run.getInputStream(),
                    StandardCharsets.UTF_8));
            StringBuilder said = new StringBuilder();
            String page = null, key = null;
            for (String line; page == null && (line = out.readLine()) != null;) {
                said.append(line).append('\n');
                Matcher m = Pattern.compile("watch it at (http://127\\.0\\.0\\.1:[0-9]+/)\\?key=([0-9a-f]{32})$")
                        .matcher(line);
                if (m.find()) {
                    page = m.group(1);
                    key = m.group(2);
                }
            }
            if (page == null)
                throw new AssertionError("run-board named no page:\n" + said);
            StringBuilder programOut = new StringBuilder();
            Thread drain = new Thread(() -> {
                try {
                    for (String line; (line = out.readLine()) != null;)
                        synchronized (programOut) {
                            programOut.append(line).append('\n');
                        }
                } catch (IOException e) {
                    // The board has gone.
                }
            });
            drain.setDaemon(true);
            drain.start();

            browser = Browser.start(args[1], profile);
            Cdp cdp = browser.open(page + "?key=" + key);
            failures += nothingToFind(browser, profile, key);

            failures += check(cdp, "LEDControl(0x0F) lights pins 4 to 7, and only them",
                    "[0,1,2,3,4,5,6,7].map(p => document.getElementById('led' + p)"
                            + ".classList.contains('on') ? 1 : 0).join('')",
                    "00001111");
            failures += check(cdp, "the data register holds the mirrored byte",
                    "document.getElementById('gpio-dat').textContent", "0xF0");
            failures += check(cdp, "the LCD's first line",
                    "document.getElementById('lcd-line1').textContent", "Hello, board!   ");
            failures += check(cdp, "the switches as the board starts",
                    "document.getElementById('lcd-line2').textContent", "switches 0x05   ");
            // Switch 2 is bit 1: 0x05 becomes 0x07 in the program's next GetValue.
            cdp.eval("document.getElementById('sw1').click(), 'clicked'");
            failures += check(cdp, "a click on switch 2 reaches GetValue (the LCD)",
                    "document.getElementById('lcd-line2').textContent", "switches 0x07   ");
            failures += check(cdp, "and the digit display, as seven-segment digits",
                    "document.getElementById('digits').dataset.text + ':' + "
                            + "[...document.querySelectorAll('#digits .digit')[3].children]"
                            + ".map(s => s.classList.contains('on') ? 1 : 0).join('')",
                    "7:1110000");
            failures += check(cdp, "the switch is drawn on",
                    "document.getElementById('sw1').classList.contains('on') + ''", "true");
            failures += check(cdp, "the obstacle's slider follows the sensor's reading",
                    "document.getElementById('obstacle').value === document.getElementById('distance')"
                            + ".textContent ? 'same' : 'differ'", "same");
            // The calls panel: the program's calls, newest first, of the device chosen.
            failures += check(cdp, "the calls panel lists every device's calls newest first",
                    "(() => { const t = [...document.querySelectorAll('#calls-list .call .when')]"
                            + ".map(w => parseFloat(w.textContent)); return t.length > 1 && "
                            + "t.every((v, i) => i === 0 || v <= t[i - 1]) ? 'newest first' : t.join(','); })()",
                    "newest first");
            failures += check(cdp, "the LEDs' calls hold the program's write, its pins decoded",
                    callsOf("/dev/corelamp", "write("),
                    "/dev/corelamp write(FD, [0f], 1) = 1 pins 4 5 6 7 lit");
            failures += check(cdp, "a click on the write shows its byte",
                    "(() => { [...document.querySelectorAll('#calls-list .call')]"
                            + ".find(r => r.textContent.includes('write(')).click(); return "
                            + "document.getElementById('call-bytes').textContent.split('\\n')[1]"
                            + ".replace(/\\s+/g, ' ').trim(); })()",
                    "0000 0f .");
            // The program reads the switches every 50 ms: one line for the run, its count and first time.
            failures += check(cdp, "the switches' reads, each the same, are one line with their count",
                    "(() => { const s = document.getElementById('calls-node');"
                            + " if (s.value !== '/dev/togglebank') { s.value = '/dev/togglebank';"
                            + " s.dispatchEvent(new Event('change')); }"
                            + " const r = [...document.querySelectorAll('#calls-list .call')].find(r =>"
                            + " r.dataset.node === '/dev/togglebank' && r.querySelector('.repeat'));"
                            + " return r && /^\u00d7([3-9]|[1-9][0-9]+) since [0-9]+\\.[0-9]{6} $/.test("
                            + "r.querySelector('.repeat').textContent) && r.lastChild.textContent.includes('read(')"
                            + " ? 'one line' : 'none yet'; })()",
                    "one line");
            failures += check(cdp, "the LCD's calls hold its position command, the block decoded",
                    callsOf("/dev/charpanel", "IOCTL_POS"),
                    "/dev/charpanel ioctl(FD, IOCTL_POS 0x4004bc07, {display 1 cursor 0 blink 0 position 40 data 0x00}) = 0");
            synchronized (programOut) {
                if (!programOut.toString().contains("GetValue = 0x07")) {
                    System.out.println("FAIL  the program printed no GetValue = 0x07:\n" + programOut);
                    failures++;
                }
            }
            failures += refusals(page, key);
            failures += otherSite(browser, cdp, page, key);
            Files.write(screenshot, Base64.getDecoder().decode(
                    cdp.call("Page.captureScreenshot", "{\"format\":\"png\"}")
                            .replaceAll("(?s).*\"data\":\"([^\"]+)\".*", "$1")));
            System.out.println("screenshot: " + screenshot);
            failures += scenario(browser, args[0], List.of(args).subList(5, args.length), profile);
            failures += counting(browser, args[0], args[3]);
        } finally {
            if (browser != null)
                browser.close();
            run.destroy();
            if (!run.waitFor(10, TimeUnit.SECONDS))
                run.destroyForcibly();
            try (Stream<Path> s = Files.walk(profile)) {
                s.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
        if (failures > 0) {
            System.out.println(failures + " check(s) failed");
            System.exit(1);
        }
        System.out.println("all checks passed");
    }

    /** Each step's result, line and step as the scenario panel shows them, | between steps. */
    private static final String STEPS = "[...document.querySelectorAll('#scenario-steps .step')]"
            + ".map(r => (r.className.replace('step', '').trim() || 'to come') + ' '"
            + " + r.querySelector('.line').textContent.trim()"
            + " + ' ' + r.childNodes[2].textContent.replace(/ \\([0-9.]+ s\\)$/, '')).join(' | ')";

    /**
     * A scenario of the program, watched on its page: the steps with the
     * one running and those that held, then the one that failed with its
     * message, which the page gets to show before the board goes.
     */
    private static int scenario(Browser browser, String runBoard, List<String> program, Path dir) throws Exception {
        Path file = dir.resolve("watched.yaml");
        Files.writeString(file, String.join("\n",
                "name: watched",
                "inputs:",
                "  switches: 0x05",
                "steps:",
                "  - wait-lcd-line1: \"Hello, board!\"",
                "    timeout: 20s",
                "  - expect-digits: 5",
                "  - delay: 5s",
                "  - set-switch: 1",
                "  - wait-lcd-line2: never",
                "    timeout: 300ms", ""));
        List<String> cmd = new java.util.ArrayList<>(List.of(runBoard, "--port", "0", "--scenario", file.toString(),
                "--"));
        cmd.addAll(program);
        Process run = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        int failures = 0;
        try {
            BufferedReader out = new BufferedReader(new InputStreamReader(run.getInputStream(),
                    StandardCharsets.UTF_8));
            String page = pageOf(out, "the scenario");
            Cdp cdp = browser.open(page);
            failures += check(cdp, "the scenario's page shows the step running and those that held", STEPS,
                    "ok 5 wait-lcd-line1 \"Hello, board!\" within 20s | ok 7 expect-digits 5 | running 8 delay 5s"
                            + " | to come 9 set-switch 1 | to come 10 wait-lcd-line2 \"never\" within 300ms");
            failures += check(cdp, "and which step of how many",
                    "document.getElementById('scenario-head').textContent",
                    "scenario watched (" + file + "): step 3 of 5");
            failures += check(cdp, "then the step that failed, with its message, and how the scenario ended",
                    STEPS + " + ' | ' + document.querySelector('#scenario-steps .failed .why').textContent"
                            + ".split('\\n')[0] + ' | ' + document.getElementById('scenario-head').textContent",
                    "ok 5 wait-lcd-line1 \"Hello, board!\" within 20s | ok 7 expect-digits 5 | ok 8 delay 5s"
                            + " | ok 9 set-switch 1 | failed 10 wait-lcd-line2 \"never\" within 300ms"
                            + " | lcd-line2: expected \"never\" within 300 ms; the board showed \"switches 0x07\""
                            + " | scenario watched (" + file + "): failed");
            out.transferTo(java.io.Writer.nullWriter());
            if (!run.waitFor(30, TimeUnit.SECONDS) || run.exitValue() != 1) {
                System.out.println("FAIL  the failed scenario's run did not end with status 1");
                failures++;
            }
        } finally {
            run.destroy();
            if (!run.waitFor(10, TimeUnit.SECONDS))
                run.destroyForcibly();
        }
        return failures;
    }

    /** The page's address (with its key) as run-board names it on its output, read up to there. */
    private static String pageOf(BufferedReader out, String what) throws IOException {
        Pattern named = Pattern.compile("watch it at (http://127\\.0\\.0\\.1:[0-9]+/\\?key=[0-9a-f]{32})$");
        for (String line; (line = out.readLine()) != null;) {
            Matcher m = named.matcher(line);
            if (m.find())
                return m.group(1);
        }
        throw new AssertionError("run-board named no page for " + what);
    }

    /**
     * A program that counts on the digits every 25 ms (40 changes a second,
     * a 20 Hz blink's) once a switch is clicked: the page draws every count,
     * each pushed to it as the board publishes it. What it drew is taken
     * from the page itself, by an observer of the digits' text.
     */
    private static int counting(Browser browser, String runBoard, String counter) throws Exception {
        Process run = new ProcessBuilder(runBoard, "--port", "0", "--", counter, "count", "25")
                .redirectErrorStream(true).start();
        int failures = 0;
        try {
            BufferedReader out = new BufferedReader(new InputStreamReader(run.getInputStream(),
                    StandardCharsets.UTF_8));
            String page = pageOf(out, "the counter");
            Cdp cdp = browser.open(page);
            failures += check(cdp, "the counter's page is drawn", "document.getElementById('digits-raw').textContent",
                    "nothing written yet");
            // Each value as it was set: a record's old value is the one set before it.
            cdp.eval("window.drawn = []; new MutationObserver(ms => ms.forEach(m => window.drawn.push("
                    + "m.oldValue))).observe(document.getElementById('digits'),"
                    + " {attributes: true, attributeOldValue: true, attributeFilter: ['data-text']}); "
                    + "document.getElementById('sw0').click(), 'watching'");
            // Each count once, in order: a frame of another change draws the digits again as they were.
            failures += check(cdp, "the page draws each of 40 counts, 25 ms apart",
                    "(() => { const d = window.drawn.concat([document.getElementById('digits').dataset.text])"
                            + ".filter((v, i, a) => v && v !== a[i - 1]).map(Number);"
                            + " return d.length < 40 ? 'drawn so far: ' + d.join(' ') : d.slice(0, 40).every("
                            + "(v, i) => v === i + 1) ? 'each of 40' : 'drawn: ' + d.slice(0, 40).join(' '); })()",
                    "each of 40");
        } finally {
            run.destroy();
            if (!run.waitFor(10, TimeUnit.SECONDS))
                run.destroyForcibly();
        }
        return failures;
    }

    /**
     * What the page's server takes only from its own page (its name, this
     * run's key, its origin for an input), and only in range.
     */
    private static int refusals(String page, String key) throws Exception {
        HttpClient http = HttpClient.newHttpClient();
        int failures = 0;
        int port = URI.create(page).getPort();
        String here = "127.0.0.1:" + port, self = "http://" + here, local = "localhost:" + port;
        // method, path, Host, key, Origin (- for none), body, expected status
        String[][] cases = {
            {"POST", "input", here, key, self, "distance=201", "400"},
            {"POST", "input", here, key, self, "heading=360", "400"},
            {"POST", "input", here, key, self, "switch=8", "400"},
            {"POST", "input", here, key, self, "switches=-1", "400"},
            {"POST", "input", here, key, self, "path=/etc/passwd", "400"},
            {"GET", "input", here, key, "-", "", "405"},
            {"POST", "input", "elsewhere.example:" + port, key, "http://elsewhere.example:" + port, "switch=0", "403"},
            {"POST", "input", here, "-", self, "switch=0", "403"},
            {"POST", "input", here, "0".repeat(32), self, "switch=0", "403"},
            {"POST", "input", here, key, "-", "switch=0", "403"},
            {"POST", "input", here, key, "http://evil.example", "switch=0", "403"},
            {"POST", "input", here, key, "null", "switch=0", "403"},
            {"GET", "state", here, "-", "-", "", "403"},
            {"GET", "state", here, key, "http://evil.example", "", "403"},
            {"GET", "events", here, "-", "-", "", "403"},
            {"GET", "events", here, key, "http://evil.example", "", "403"},
            {"GET", "events", "elsewhere.example:" + port, key, "-", "", "403"},
            {"POST", "events", here, key, self, "", "405"},
            {"GET", "state", "127.0.0.1:" + (port + 1), key, "-", "", "403"},
            {"GET", "?key=" + "0".repeat(32), here, "-", "-", "", "403"},
            {"GET", "", here, "-", "-", "", "403"},
            {"GET", "?key=" + key, here, "-", "-", "", "200"},
            {"GET", "state", here, key, "-", "", "200"},
            {"GET", "state", local, key, "http://localhost:" + port, "", "200"},
            {"POST", "input", here, key, self, "distance=200", "200"},
        };
        for (String[] c : cases) {
            HttpRequest.Builder r = HttpRequest.newBuilder(URI.create(page + c[1]))
                    .header("Host", c[2]);
            if (!c[3].equals("-"))
                r.header("X-Board-Key", c[3]);
            if (!c[4].equals("-"))
                r.header("Origin", c[4]);
            r = c[0].equals("GET") ? r.GET() : r.POST(HttpRequest.BodyPublishers.ofString(c[5]));
            int code = http.send(r.build(), HttpResponse.BodyHandlers.discarding()).statusCode();
            if (!String.valueOf(code).equals(c[6])) {
                System.out.println("FAIL  " + c[0] + " /" + c[1] + " " + c[5] + " from " + c[2]
                        + (c[3].equals(key) ? " with the key" : " key " + c[3]) + ", Origin " + c[4]
                        + ": " + code + ", expected " + c[6]);
                failures++;
            }
        }
        if (failures == 0)
            System.out.println("ok    inputs out of range, unknown names, GETs, other hosts and origins,"
                    + " and requests without this run's key refused");
        return failures;
    }

    /**
     * Another site's page in the same browser, even one that knows the
     * key, neither reads the board's state nor flips a switch: by fetch,
     * by a fetch that asks for no answer, or by a form.
     */
    private static int otherSite(Browser browser, Cdp cdp, String page, String key) throws Exception {
        HttpServer site = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        site.createContext("/", x -> {
            byte[] b = "<!doctype html><title>elsewhere</title>"
                    .getBytes(StandardCharsets.UTF_8);
            x.sendResponseHeaders(200, b.length);
            x.getResponseBody().write(b);
            x.close();
        });
        site.start();
        int failures = 0;
        try {
            String other = "http://127.0.0.1:" + site.getAddress().getPort() + "/";
            Cdp elsewhere = browser.open(other);
            failures += check(elsewhere, "another site's page is up", "location.href + ' ' + document.readyState",
                    other + " complete");
            String state = elsewhere.evalAsync("fetch('" + page + "state', {headers: {'X-Board-Key': '" + key
                    + "'}}).then(r => 'read ' + r.status, e => 'refused')");
            if (!state.equals("refused")) {
                System.out.println("FAIL  another site's page read the board's state: " + state);
                failures++;
            }
            String sent = elsewhere.evalAsync("fetch('" + page + "input', {method: 'POST', mode: 'no-cors',"
                    + " body: 'switch=7'}).then(r => 'fetch answered', e => 'fetch refused')"
                    + ".then(f => new Promise(done => {"
                    + " const sink = document.createElement('iframe'); sink.name = 'sink';"
                    + " document.body.appendChild(sink);"
                    + " const s = document.createElement('form'); s.method = 'POST'; s.target = 'sink';"
                    + " s.enctype = 'text/plain'; s.action = '" + page + "input';"
                    + " const i = document.createElement('input'); i.name = 'switch'; i.value = '6';"
                    + " s.appendChild(i); document.body.appendChild(s);"
                    + " sink.onload = () => done(f + ', form sent'); s.submit(); }))");
            String switches = cdp.evalAsync("fetch('/state', {headers: {'X-Board-Key': KEY}})"
                    + ".then(r => r.json()).then(s => String(s.inputs.switches))");
            if (!sent.endsWith("form sent") || (Integer.parseInt(switches) & 0xC0) != 0) {
                System.out.println("FAIL  another site's page flipped a switch (" + sent + "): switches "
                        + switches);
                failures++;
            } else {
                System.out.println("ok    another site's page reads no state and flips no switch,"
                        + " by fetch or by form (" + sent + "): switches " + switches);
            }
        } finally {
            site.stop(0);
        }
        return failures;
    }

    /**
     * An expression that chooses node in the calls panel and gives its
     * newest call containing what (descriptor numbers as FD), once every
     * row shown is that node's.
     */
    private static String callsOf(String node, String what) {
        return "(() => { const s = document.getElementById('calls-node');"
                + " if (![...s.options].some(o => o.value === '" + node + "')) return 'no such device yet';"
                + " if (s.value !== '" + node + "') { s.value = '" + node + "'; s.dispatchEvent(new Event('change')); }"
                + " const rows = [...document.querySelectorAll('#calls-list .call')];"
                + " if (!rows.length || !rows.every(r => r.dataset.node === '" + node + "')) return 'rows of other devices';"
                + " const r = rows.map(r => r.lastChild.textContent).find(t => t.includes('" + what + "'));"
                + " return r ? r.replace(/\\((\\d+)/, '(FD') : 'none'; })()";
    }

    /** Polls the page until the expression gives the expected text, or the wait is over. */
    private static int check(Cdp cdp, String what, String expression, String expected) throws Exception {
        long end = System.currentTimeMillis() + WAIT_MS;
        String got;
        do {
            got = cdp.eval(expression);
            if (expected.equals(got)) {
                System.out.println("ok    " + what + ": " + got);
                return 0;
            }
            Thread.sleep(100);
        } while (System.currentTimeMillis() < end);
        System.out.println("FAIL  " + what + ": expected \"" + expected + "\", the page has \"" + got + "\"");
        return 1;
    }

    /**
     * What another user of the machine could find while the browser runs:
     * the key on a command line of its processes, a debugging port.
     */
    private static int nothingToFind(Browser browser, Path profile, String key) throws Exception {
        List<ProcessHandle> all = new java.util.ArrayList<>(List.of(browser.process.toHandle()));
        browser.process.descendants().forEach(all::add);
        List<String> found = new java.util.ArrayList<>();
        java.util.Set<String> sockets = new java.util.HashSet<>();
        for (ProcessHandle p : all) {
            Path proc = Path.of("/proc", String.valueOf(p.pid()));
            try {
                String cmdline = new String(Files.readAllBytes(proc.resolve("cmdline")), StandardCharsets.UTF_8);
                if (cmdline.contains(key))
                    found.add("the key on the command line of process " + p.pid());
                if (cmdline.contains("--remote-debugging-port"))
                    found.add("a debugging port asked for by process " + p.pid());
                try (Stream<Path> fds = Files.list(proc.resolve("fd"))) {
                    fds.forEach(fd -> {
                        try {
                            Matcher m = Pattern.compile("socket:\\[([0-9]+)\\]")
                                    .matcher(Files.readSymbolicLink(fd).toString());
                            if (m.matches())
                                sockets.add(m.group(1));
                        } catch (IOException e) {
                            // Closed meanwhile.
                        }
                    });
                }
            } catch (IOException e) {
                // The process ended meanwhile.
            }
        }
        for (String table : List.of("/proc/net/tcp", "/proc/net/tcp6"))
            for (String line : Files.readAllLines(Path.of(table))) {
                String[] f = line.trim().split("\\s+");
                // local address, state 0A (listening), ..., inode
                if (f.length > 9 && f[3].equals("0A") && sockets.contains(f[9]))
                    found.add("a listening TCP socket held by the browser at " + f[1]);
            }
        if (Files.exists(profile.resolve("DevToolsActivePort")))
            found.add("a DevToolsActivePort file in the profile");
        if (all.size() < 2 || sockets.isEmpty())
            found.add("too little to look at: " + all.size() + " processes, " + sockets.size() + " sockets");
        if (!found.isEmpty()) {
            System.out.println("FAIL  the browser can be found and driven by others: " + found);
            return 1;
        }
        System.out.println("ok    no key on the command lines of the browser's " + all.size()
                + " processes and none of their " + sockets.size() + " sockets listens on TCP");
        return 0;
    }

    /**
     * Headless Chromium driven over the DevTools protocol on a pipe, its
     * descriptors 3 (commands in) and 4 (answers out), NUL-ended JSON
     * messages: no port another user could reach, and the addresses it
     * opens (the key) never on a command line.
     */
    static final class Browser {
        final Process process;
        private final java.io.OutputStream commands;
        private final ConcurrentHashMap<Integer, CompletableFuture<String>> waiting = new ConcurrentHashMap<>();
        private int next;
        private boolean opened;

        private Browser(Process process, java.io.OutputStream commands, java.io.InputStream answers) {
            this.process = process;
            this.commands = commands;
            Thread reader = new Thread(() -> read(answers), "devtools");
            reader.setDaemon(true);
            reader.start();
        }

        static Browser start(String chromium, Path profile) throws Exception {
            // The FIFOs in the profile, which only this user may enter.
            Path in = profile.resolve("devtools-in"), out = profile.resolve("devtools-out");
            if (new ProcessBuilder("mkfifo", "-m", "600", in.toString(), out.toString()).inheritIO()
                    .start().waitFor() != 0)
                throw new IOException("mkfifo failed");
            List<String> cmd = new java.util.ArrayList<>(List.of("sh", "-c",
                    "in=$1 out=$2; shift 2; exec \"$@\" 3<\"$in\" 4>\"$out\"", "sh",
                    in.toString(), out.toString(), chromium, "--headless", "--disable-gpu",
                    "--no-first-run", "--user-data-dir=" + profile, "--remote-debugging-pipe",
                    "--window-size=1180,900"));
            // Chromium's sandbox needs a user other than root; as root it runs without.
            if (root())
                cmd.add(cmd.indexOf("--headless"), "--no-sandbox");
            Process p = new ProcessBuilder(cmd).redirectErrorStream(true)
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            // In the shell's order: its descriptor 3, then 4.
            CompletableFuture<Browser> opened = CompletableFuture.supplyAsync(() -> {
                try {
                    java.io.OutputStream w = Files.newOutputStream(in);
                    return new Browser(p, w, Files.newInputStream(out));
                } catch (IOException e) {
                    throw new java.io.UncheckedIOException(e);
                }
            });
            try {
                return opened.get(WAIT_MS, TimeUnit.MILLISECONDS);
            } catch (TimeoutException e) {
                p.destroyForcibly();
                throw new TimeoutException("the browser never opened its pipe");
            }
        }

        private static boolean root() throws IOException {
            for (String line : Files.readAllLines(Path.of("/proc/self/status")))
                if (line.startsWith("Uid:"))
                    return line.split("\\s+")[2].equals("0");
            return false;
        }

        private void read(java.io.InputStream answers) {
            java.io.ByteArrayOutputStream msg = new java.io.ByteArrayOutputStream();
            byte[] buf = new byte[65536];
            try {
                for (int n; (n = answers.read(buf)) > 0;)
                    for (int i = 0; i < n; i++) {
                        if (buf[i] != 0) {
                            msg.write(buf[i]);
                            continue;
                        }
                        String m = msg.toString(StandardCharsets.UTF_8);
                        msg.reset();
                        Matcher id = Pattern.compile("^\\{\"id\":([0-9]+)[,}]").matcher(m);
                        if (id.find()) {
                            CompletableFuture<String> f = waiting.remove(Integer.parseInt(id.group(1)));
                            if (f != null)
                                f.complete(m);
                        }
                    }
            } catch (IOException e) {
                // The browser has gone.
            }
        }

        /** A command to the browser, or to a page's session; its whole answer. */
        synchronized String call(String session, String method, String params) throws Exception {
            int id = ++next;
            CompletableFuture<String> reply = new CompletableFuture<>();
            waiting.put(id, reply);
            commands.write(("{\"id\":" + id + (session == null ? "" : ",\"sessionId\":\"" + session + "\"")
                    + ",\"method\":\"" + method + "\",\"params\":" + params + "}\0")
                    .getBytes(StandardCharsets.UTF_8));
            commands.flush();
            String r = reply.get(WAIT_MS, TimeUnit.MILLISECONDS);
            if (r.matches("(?s)^\\{\"id\":[0-9]+,\"error\".*"))
                throw new IOException(method + " refused: " + r);
            return r;
        }

        /** A page showing url: the blank one the browser starts with, then new ones. */
        Cdp open(String url) throws Exception {
            String target = null;
            if (!opened) {
                Matcher m = Pattern.compile("\\{\"targetId\":\"([0-9A-F]+)\",\"type\":\"page\"")
                        .matcher(call(null, "Target.getTargets", "{}"));
                if (m.find())
                    target = m.group(1);
                opened = true;
            }
            if (target == null)
                target = field(call(null, "Target.createTarget", "{\"url\":\"about:blank\"}"), "targetId");
            Cdp page = new Cdp(this, field(call(null, "Target.attachToTarget",
                    "{\"targetId\":\"" + target + "\",\"flatten\":true}"), "sessionId"));
            page.call("Page.enable", "{}");
            page.call("Page.navigate", "{\"url\":" + Cdp.quote(url) + "}");
            long end = System.currentTimeMillis() + WAIT_MS;
            while (!page.eval("location.href + ' ' + document.readyState").equals(url + " complete")) {
                if (System.currentTimeMillis() > end)
                    throw new TimeoutException("the browser did not load " + url);
                Thread.sleep(50);
            }
            return page;
        }

        private static String field(String json, String name) throws IOException {
            Matcher m = Pattern.compile("\"" + name + "\":\"([^\"]+)\"").matcher(json);
            if (!m.find())
                throw new IOException("no " + name + " in " + json);
            return m.group(1);
        }

        void close() throws Exception {
            try {
                call(null, "Browser.close", "{}");
            } catch (Exception e) {
                // Gone already, or stuck: ended below.
            }
            if (!process.waitFor(5, TimeUnit.SECONDS))
                process.destroyForcibly().waitFor();
        }
    }

    /** The DevTools protocol on one page's session. */
    static final class Cdp {
        private final Browser browser;
        private final String session;

        Cdp(Browser browser, String session) {
            this.browser = browser;
            this.session = session;
        }

        String call(String method, String params) throws Exception {
            return browser.call(session, method, params);
        }

        /** The expression's value as a string ("" when it gives none). */
        String eval(String expression) throws Exception {
            return evaluate(expression, false);
        }

        /** The value the expression's promise settles on. */
        String evalAsync(String expression) throws Exception {
            return evaluate(expression, true);
        }

        private String evaluate(String expression, boolean await) throws Exception {
            String r = call("Runtime.evaluate", "{\"expression\":" + quote(expression)
                    + ",\"returnByValue\":true,\"awaitPromise\":" + await + "}");
            Matcher m = Pattern.compile("\"value\":\"((?:[^\"\\\\]|\\\\.)*)\"").matcher(r);
            return m.find() ? m.group(1).replace("\\\"", "\"").replace("\\\\", "\\") : "";
        }

        static String quote(String s) {
            return "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
        }
    }
}
