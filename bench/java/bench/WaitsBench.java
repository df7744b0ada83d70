package bench;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The virtual board's waits, timed: runs WaitLatency on the board through
 * run-board and prints its table (also as Markdown to --markdown FILE),
 * then times a 100-step scenario. Aims are reported, never enforced.
 *
 * <pre>WaitsBench [--markdown FILE] [--samples N] [--idle-ms MS] [--seed S]</pre>
 *
 * The paths come as properties: bench.runBoard, bench.java, bench.classpath
 * (the program's), bench.libdir.
 */
public final class WaitsBench {
    /** The aims: a 100-step scenario's steps, ms; the publisher's CPU with nothing drifting, % of a core. */
    private static final double AIM_STEPS_MS = 50, AIM_IDLE_PERCENT = 0.5;

    private WaitsBench() {}

    public static void main(String[] args) throws Exception {
        String markdown = null;
        int samples = 1000;
        long idleMs = 3000, seed = System.nanoTime() % 100_000;
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--markdown") && i + 1 < args.length)
                markdown = args[++i];
            else if (a.equals("--samples") && i + 1 < args.length)
                samples = Integer.parseInt(args[++i]);
            else if (a.equals("--idle-ms") && i + 1 < args.length)
                idleMs = Long.parseLong(args[++i]);
            else if (a.equals("--seed") && i + 1 < args.length)
                seed = Long.parseLong(args[++i]);
            else {
                System.err.println("usage: waits-bench [--markdown FILE] [--samples N] [--idle-ms MS] [--seed S]");
                System.exit(2);
            }
        }
        System.err.println("waits-bench: a device write to the wait that sees it, " + samples
                + " samples a row, seed " + seed);
        List<String> lines = onBoard(List.of(System.getProperty("bench.java"),
                "-Djava.library.path=" + System.getProperty("bench.libdir"),
                "-cp", System.getProperty("bench.classpath"), "bench.WaitLatency",
                String.valueOf(samples), String.valueOf(seed), String.valueOf(idleMs)));
        System.err.println("waits-bench: a 100-step scenario on a program that does nothing");
        String out = table(lines, samples, seed) + "\n" + scenario();
        System.out.print("\n" + out);
        if (markdown != null) {
            Files.writeString(Path.of(markdown), out);
            System.out.println("\nwritten to " + markdown);
        }
    }

    /** The program's lines on standard output, run on the virtual board. */
    private static List<String> onBoard(List<String> program) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>(List.of(System.getProperty("bench.runBoard"), "--port", "0", "--"));
        cmd.addAll(program);
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String text;
        try (InputStream in = p.getInputStream()) {
            text = new String(in.readAllBytes(), StandardCharsets.UTF_8);
        }
        int status = p.waitFor();
        if (status != 0)
            throw new IOException("the program on the board ended with status " + status + ":\n" + text);
        return text.lines().toList();
    }

    private static String table(List<String> lines, int samples, long seed) {
        StringBuilder t = new StringBuilder();
        t.append(String.format(Locale.ROOT, "%s, load average %.1f on %d CPUs when the run began;"
                        + " %d samples a row, seed %d.%n%n",
                ZonedDateTime.now(ZoneOffset.UTC).format(DateTimeFormatter.ofPattern("HH:mm 'UTC' d MMMM yyyy",
                        Locale.ENGLISH)),
                loadAverage(), Runtime.getRuntime().availableProcessors(), samples, seed));
        t.append("| From a device write (a set's call) to | Median | p99 | Worst | Aim |\n");
        t.append("| --- | --- | --- | --- | --- |\n");
        StringBuilder publisher = new StringBuilder();
        for (String line : lines) {
            String[] f = line.split("\t");
            if (f[0].equals("latency")) {
                double p50 = Double.parseDouble(f[2]), p99 = Double.parseDouble(f[3]);
                double aim50 = Double.parseDouble(f[6]), aim99 = Double.parseDouble(f[7]);
                String aim = Double.isNaN(aim50) ? "—" : String.format(Locale.ROOT, "≤ %s / %s ms: %s", number(aim50),
                        number(aim99), p50 <= aim50 && p99 <= aim99 ? "met" : "missed");
                t.append(String.format(Locale.ROOT, "| %s | %.3f ms | %.3f ms | %.3f ms | %s |%n", f[1], p50, p99,
                        Double.parseDouble(f[4]), aim));
            } else if (f[0].equals("publisher")) {
                double cpu = Double.parseDouble(f[2]);
                boolean frames = Double.parseDouble(f[4]) > 0;
                publisher.append(String.format(Locale.ROOT,
                        "The board's publisher, the program idle, %s: %.3f %% of a core, %s frames a second%s%s.%n",
                        f[1], cpu, f[4], frames ? ", " + f[3] + " µs a frame" : "", f[1].equals("nothing drifting")
                                ? String.format(Locale.ROOT, " (aim ≤ %s %%: %s)", number(AIM_IDLE_PERCENT),
                                        cpu <= AIM_IDLE_PERCENT ? "met" : "missed") : ""));
            }
        }
        t.append(String.format(Locale.ROOT, "%nAims: median / p99.%n%n")).append(publisher);
        return t.toString();
    }

    private static String number(double v) {
        return v == Math.rint(v) ? String.valueOf((long) v) : String.valueOf(v);
    }

    /**
     * What a 100-step scenario costs apart from its program: loading and
     * checking the file, and each kind of step, run on a program that
     * does nothing (sleep), so that every step's time is the scenario's.
     */
    private static String scenario() throws Exception {
        Path file = Files.createTempFile("hundred-steps", ".yaml");
        try {
            StringBuilder y = new StringBuilder("name: a hundred steps\nsteps:\n");
            for (int i = 0; i < 25; i++) {
                String v = String.format(Locale.ROOT, "0x%02X", i * 7 & 0xFF);
                y.append("  - set-switches: ").append(v).append('\n').append("  - wait-switches: ").append(v)
                        .append('\n').append("  - expect-switches: ").append(v).append('\n')
                        .append("  - expect-no-refused-call\n");
            }
            Files.writeString(file, y);
            // The runner loads each file once, in a JVM that has loaded none yet: so does this one.
            long t0 = System.nanoTime();
            fakeboard.scenario.ScenarioFile.load(file.toString());
            double loadMs = (System.nanoTime() - t0) / 1e6;
            List<String> cmd = List.of(System.getProperty("bench.runBoard"), "--port", "0", "--scenario",
                    file.toString(), "--", "sleep", "600");
            Process p = new ProcessBuilder(cmd).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            // Each step's line as it comes: a step's time is from the line before it to its own.
            java.util.regex.Pattern ok = java.util.regex.Pattern.compile(":[0-9]+: ok   ([a-z-]+)[^\n]* \\(([0-9.]+) s\\)");
            List<String> kinds = new ArrayList<>();
            List<Long> at = new ArrayList<>();
            StringBuilder err = new StringBuilder();
            try (java.io.BufferedReader in = new java.io.BufferedReader(
                    new java.io.InputStreamReader(p.getErrorStream(), StandardCharsets.UTF_8))) {
                for (String line; (line = in.readLine()) != null;) {
                    long now = System.nanoTime();
                    err.append(line).append('\n');
                    java.util.regex.Matcher m = ok.matcher(line);
                    if (m.find()) {
                        kinds.add(m.group(1));
                        at.add(now);
                    }
                }
            }
            if (p.waitFor() != 0 || at.size() < 2)
                throw new IOException("the 100-step scenario failed:\n" + err);
            java.util.Map<String, List<Double>> byKind = new java.util.TreeMap<>();
            for (int i = 1; i < at.size(); i++)
                byKind.computeIfAbsent(kinds.get(i), k -> new ArrayList<>()).add((at.get(i) - at.get(i - 1)) / 1e6);
            int steps = at.size();
            // From the first step's line to the last's: the steps after the first, and the first as their mean.
            double total = (at.get(steps - 1) - at.get(0)) / 1e6 * steps / (steps - 1);
            StringBuilder t = new StringBuilder(String.format(Locale.ROOT,
                    "A 100-step scenario on a program that does nothing (`sleep`): loading and checking the file"
                            + " %.0f ms (the JVM's first), its %d steps %.1f ms, %.3f ms a step (aim ≤ %s ms: %s),"
                            + " timed from the first step's line to the last's:%n%n", loadMs, steps, total,
                    total / steps, number(AIM_STEPS_MS), total <= AIM_STEPS_MS ? "met" : "missed"));
            t.append("| Step | Median | Worst |\n| --- | --- | --- |\n");
            byKind.forEach((k, v) -> {
                double[] ms = v.stream().mapToDouble(Double::doubleValue).sorted().toArray();
                t.append(String.format(Locale.ROOT, "| %s | %.3f ms | %.3f ms |%n", k, rank(ms, 0.5), ms[ms.length - 1]));
            });
            return t.toString();
        } finally {
            Files.deleteIfExists(file);
        }
    }

    private static double rank(double[] sorted, double q) {
        return sorted[Math.max(0, (int) Math.ceil(q * sorted.length) - 1)];
    }

    private static double loadAverage() {
        try {
            return Double.parseDouble(Files.readString(Path.of("/proc/loadavg")).split(" ")[0]);
        } catch (IOException | RuntimeException e) {
            return Double.NaN;
        }
    }
}
