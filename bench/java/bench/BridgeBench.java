package bench;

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

    record Row(String method, Call bridge, Call floor) {}

    private BridgeBench() {}

    public static void main(String[] args) {
        String only = args.length > 0 ? args[0] : "";
        CoreLampActivity lamp = new CoreLampActivity();
        int led = Floor.bind("corelamp.LEDControl");
        Row[] rows = {
            new Row("corelamp.LEDControl", () -> lamp.LEDControl(5), () -> Floor.call(led, null)),
        };
        for (Row r : rows) {
            if (only.isEmpty() || only.equals(r.method())) {
                measure(r);
            }
        }
        Floor.release(led);
    }

    private static int sink;

    private static double batch(Call c, int k) {
        long t0 = System.nanoTime();
        for (int i = 0; i < k; i++) {
            sink += c.run();
        }
        return (double) (System.nanoTime() - t0) / k;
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
        batch(r.bridge(), WARM_CALLS);
        batch(r.floor(), WARM_CALLS);
        int k = (int) Math.max(1, Math.min(200_000, BATCH_NS / Math.max(1, batch(r.floor(), 200))));
        double[] b = new double[ROUNDS];
        double[] f = new double[ROUNDS];
        double[] ratio = new double[ROUNDS];
        for (int i = 0; i < ROUNDS; i++) {
            if (i % 2 == 1) {
                f[i] = batch(r.floor(), k);
                b[i] = batch(r.bridge(), k);
            } else {
                b[i] = batch(r.bridge(), k);
                f[i] = batch(r.floor(), k);
            }
            ratio[i] = b[i] / f[i];
        }
        System.out.printf("%s\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f%n", r.method(), quantile(b, 0.5),
                quantile(f, 0.5), quantile(ratio, 0.5), quantile(ratio, 0.25), quantile(ratio, 0.75));
    }
}
