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
import java.net.http.WebSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Base64;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionStage;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * The virtual board's page in headless Chromium while the example program
 * runs on the board: the page must show what the program did and carry a
 * switch click to its GetValue.
 *
 * BrowserTest RUN_BOARD CHROMIUM SCREENSHOT -- PROGRAM...
 */
public final class BrowserTest {
    private static final long WAIT_MS = 15_000;

    public static void main(String[] args) throws Exception {
        Path screenshot = Path.of(args[2]);
        List<String> board = new java.util.ArrayList<>(List.of(args[0], "--port", "0", "--"));
        board.addAll(List.of(args).subList(4, args.length));
        Process run = new ProcessBuilder(board).redirectErrorStream(true).start();
        Path profile = Files.createTempDirectory("board-browser");
        Process browser = null;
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

            browser = new ProcessBuilder(args[1], "--headless", "--no-sandbox", "--disable-gpu",
                    "--no-first-run", "--user-data-dir=" + profile, "--remote-debugging-port=0",
                    "--window-size=1180,900", page + "?key=" + key).redirectErrorStream(true)
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            Cdp cdp = Cdp.connect(profile, page + "?key=" + key);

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
            failures += otherSite(cdp, profile, page, key);
            Files.write(screenshot, Base64.getDecoder().decode(
                    cdp.call("Page.captureScreenshot", "{\"format\":\"png\"}")
                            .replaceAll("(?s).*\"data\":\"([^\"]+)\".*", "$1")));
            System.out.println("screenshot: " + screenshot);
        } finally {
            if (browser != null)
                browser.destroyForcibly().waitFor();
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

    /**
     * What the page's server takes only from its own page (its name, this
     * run's key, its origin for an input), and only in range.
     */
    private static int refusals(String page, String key) throws Exception {
        HttpClient http = HttpClient.newHttpClient();
        int failures = 0;
        int port = URI.create(page).getPort();
        String self = "http://127.0.0.1:" + port;
        // method, path, Host, key, Origin (- for none), body, expected status
        String[][] cases = {
            {"POST", "input", "127.0.0.1", key, self, "distance=201", "400"},
            {"POST", "input", "127.0.0.1", key, self, "heading=360", "400"},
            {"POST", "input", "127.0.0.1", key, self, "switch=8", "400"},
            {"POST", "input", "127.0.0.1", key, self, "switches=-1", "400"},
            {"POST", "input", "127.0.0.1", key, self, "path=/etc/passwd", "400"},
            {"GET", "input", "127.0.0.1", key, "-", "", "405"},
            {"POST", "input", "elsewhere.example", key, "http://elsewhere.example:" + port, "switch=0", "403"},
            {"POST", "input", "127.0.0.1", "-", self, "switch=0", "403"},
            {"POST", "input", "127.0.0.1", "0".repeat(32), self, "switch=0", "403"},
            {"POST", "input", "127.0.0.1", key, "-", "switch=0", "403"},
            {"POST", "input", "127.0.0.1", key, "http://evil.example", "switch=0", "403"},
            {"POST", "input", "127.0.0.1", key, "null", "switch=0", "403"},
            {"GET", "state", "127.0.0.1", "-", "-", "", "403"},
            {"GET", "state", "127.0.0.1", key, "http://evil.example", "", "403"},
            {"GET", "?key=" + "0".repeat(32), "127.0.0.1", "-", "-", "", "403"},
            {"GET", "", "127.0.0.1", "-", "-", "", "403"},
            {"GET", "?key=" + key, "127.0.0.1", "-", "-", "", "200"},
            {"GET", "state", "127.0.0.1", key, "-", "", "200"},
            {"GET", "state", "localhost", key, "http://localhost:" + port, "", "200"},
            {"POST", "input", "127.0.0.1", key, self, "distance=200", "200"},
        };
        for (String[] c : cases) {
            HttpRequest.Builder r = HttpRequest.newBuilder(URI.create(page + c[1]))
                    .header("Host", c[2] + ":" + port);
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
    private static int otherSite(Cdp cdp, Path profile, String page, String key) throws Exception {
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
            cdp.call("Target.createTarget", "{\"url\":\"" + other + "\"}");
            Cdp elsewhere = Cdp.connect(profile, other);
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

    /** The DevTools protocol on the page's target, over its local WebSocket. */
    static final class Cdp implements WebSocket.Listener {
        private final ConcurrentHashMap<Integer, CompletableFuture<String>> waiting = new ConcurrentHashMap<>();
        private final StringBuilder part = new StringBuilder();
        private WebSocket socket;
        private int next;

        static Cdp connect(Path profile, String page) throws Exception {
            Path portFile = profile.resolve("DevToolsActivePort");
            HttpClient http = HttpClient.newHttpClient();
            long end = System.currentTimeMillis() + WAIT_MS;
            while (System.currentTimeMillis() < end) {
                if (Files.exists(portFile)) {
                    List<String> lines = Files.readAllLines(portFile);
                    if (!lines.isEmpty() && !lines.get(0).isBlank()) {
                        String list = http.send(HttpRequest.newBuilder(URI.create(
                                "http://127.0.0.1:" + lines.get(0).trim() + "/json/list")).build(),
                                HttpResponse.BodyHandlers.ofString()).body();
                        Matcher m = Pattern.compile("\"url\":\\s*\"" + Pattern.quote(page)
                                + "\"[^}]*?\"webSocketDebuggerUrl\":\\s*\"([^\"]+)\"|"
                                + "\"webSocketDebuggerUrl\":\\s*\"([^\"]+)\"[^}]*?\"url\":\\s*\""
                                + Pattern.quote(page) + "\"").matcher(list);
                        if (m.find()) {
                            Cdp cdp = new Cdp();
                            String ws = m.group(1) != null ? m.group(1) : m.group(2);
                            cdp.socket = http.newWebSocketBuilder().buildAsync(URI.create(ws), cdp)
                                    .get(WAIT_MS, TimeUnit.MILLISECONDS);
                            return cdp;
                        }
                    }
                }
                Thread.sleep(100);
            }
            throw new TimeoutException("the browser showed no page target for " + page);
        }

        synchronized String call(String method, String params) throws Exception {
            int id = ++next;
            CompletableFuture<String> reply = new CompletableFuture<>();
            waiting.put(id, reply);
            socket.sendText("{\"id\":" + id + ",\"method\":\"" + method + "\",\"params\":" + params + "}", true)
                    .get(WAIT_MS, TimeUnit.MILLISECONDS);
            return reply.get(WAIT_MS, TimeUnit.MILLISECONDS);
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

        private static String quote(String s) {
            return "\"" + s.replace("\\", "\\\\").replace("\"", "\\\"") + "\"";
        }

        @Override
        public CompletionStage<?> onText(WebSocket ws, CharSequence data, boolean last) {
            part.append(data);
            if (last) {
                String msg = part.toString();
                part.setLength(0);
                Matcher m = Pattern.compile("^\\{\"id\":([0-9]+),").matcher(msg);
                if (m.find()) {
                    CompletableFuture<String> f = waiting.remove(Integer.parseInt(m.group(1)));
                    if (f != null)
                        f.complete(msg);
                }
            }
            ws.request(1);
            return null;
        }
    }
}
