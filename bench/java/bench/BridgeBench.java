package bench;

import com.SerialLine.SerialLine;
import com.torvane.corelamp.CoreLampActivity;

import java.util.Arrays;

/**
 * Native methods called from Java through the JVM's own JNI, against the
 * same raw C floors as the native benchmark, reached through JNI too.
 * Prints one tab-separated line per method: name, bridge and floor
 * nanoseconds per call (medians over interleaved rounds), the median of
 * the rounds' ratios and its 25th and 75th percentiles.
 * Argument: a method name to run that one only.
 */
public final class BridgeBench {
    private static final long BATCH_NS = 2_000_000;
    private static final int ROUNDS = 101;
    private static final int WARM_CALLS = 20_000;

    interface Call {
        int run();
    }

    /** steps: the handle whose per-call steps run around each call, untimed; -1 for none. */
    record Row(String method, Call bridge, Call floor, int steps) {
        Row(String method, Call bridge, Call floor) {
            this(method, bridge, floor, -1);
        }
    }

    private BridgeBench() {}

    public static void main(String[] args) {
        String only = args.length > 0 ? args[0] : "";
        CoreLampActivity lamp = new CoreLampActivity();
        int led = Floor.bind("corelamp.LEDControl");
        // Each serial call moves one block: the far end sends it before a
        // readbin, and takes it after a writebin.
        SerialLine serial = new SerialLine();
        char[] data = new char[256];
        int readbin = Floor.bind("SerialLine.readbin");
        int writebin = Floor.bind("SerialLine.writebin");
        int in = Floor.bridgeFd(readbin);
        int out = Floor.bridgeFd(writebin);
        Row[] rows = {
            new Row("corelamp.LEDControl", () -> lamp.LEDControl(5), () -> Floor.call(led, null)),
            new Row("SerialLine.readbin", () -> serial.readbin(in, data, 256),
                    () -> Floor.call(readbin, data), readbin),
            new Row("SerialLine.writebin", () -> serial.writebin(out, data, 256),
                    () -> Floor.call(writebin, data), writebin),
        };
        for (Row r : rows) {
            if (only.isEmpty() || only.equals(r.method())) {
                measure(r);
            }
        }
        Floor.release(led);
        Floor.release(readbin);
        Floor.release(writebin);
    }

    private static int sink;

    private static double batch(Call c, int k) {
        long t0 = System.nanoTime();
        for (int i = 0; i < k; i++) {
            sink += c.run();
        }
        return (double) (System.nanoTime() - t0) / k;
    }

    private static double batch(Row r, boolean bridge, int k) {
        Call c = bridge ? r.bridge() : r.floor();
        if (r.steps() < 0) {
            return batch(c, k);
        }
        long sum = 0;
        for (int i = 0; i < k; i++) {
            Floor.prepare(r.steps(), bridge);
            long t0 = System.nanoTime();
            sink += c.run();
            sum += System.nanoTime() - t0;
            Floor.settle(r.steps(), bridge);
        }
        return (double) sum / k;
    }

    private static double quantile(double[] v, double q) {
        double[] s = v.clone();
        Arrays.sort(s);
        double at = q * (s.length - 1);
        int lo = (int) at;
        int hi = Math.min(lo + 1, s.length - 1);
        return s[lo] + (s[hi] - s[lo]) * (at - lo);
    }

    private static void measure(Row r) {
        // Compiled before it is timed.
        batch(r, true, WARM_CALLS);
        batch(r, false, WARM_CALLS);
        int k = (int) Math.max(1, Math.min(200_000, BATCH_NS / Math.max(1, batch(r, false, 200))));
        double[] b = new double[ROUNDS];
        double[] f = new double[ROUNDS];
        double[] ratio = new double[ROUNDS];
        for (int i = 0; i < ROUNDS; i++) {
            if (i % 2 == 1) {
                f[i] = batch(r, false, k);
                b[i] = batch(r, true, k);
            } else {
                b[i] = batch(r, true, k);
                f[i] = batch(r, false, k);
            }
            ratio[i] = b[i] / f[i];
        }
        System.out.printf("%s\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f%n", r.method(), quantile(b, 0.5),
                quantile(f, 0.5), quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75));
    }
}
