package bench;

import com.SerialLine.SerialLine;
import com.torvane.corelamp.CoreLampActivity;

import java.util.Arrays;

/**
 * Native methods called from Java through the JVM's own JNI, against the
 * same raw C floors as the native benchmark, reached through JNI too.
 * Prints one tab-separated line per method: name, bridge and floor
 * nanoseconds per call (medians over interleaved rounds), the median of
 * the rounds' ratios and its 25th and 75th percentiles; then the raw
 * system calls' nanoseconds and the median ratio of the bridge to them
 * (both 0 where the floor makes no JNI calls).
 * Argument: a method name to run that one only.
 */
public final class BridgeBench {
    private static final long BATCH_NS = 2_000_000;
    private static final int ROUNDS = 101;
    private static final int WARM_CALLS = 20_000;
    private static final int SLICES = 16;

    interface Call {
        int run();
    }

    /**
     * steps: the handle whose per-call steps run around each call, untimed;
     * -1 for none.  raw: the system calls alone, or null where that is the floor.
     */
    record Row(String method, Call bridge, Call floor, Call raw, int steps) {
        Row(String method, Call bridge, Call floor) {
            this(method, bridge, floor, null, -1);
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
                    () -> Floor.call(readbin, data), () -> Floor.raw(readbin), readbin),
            new Row("SerialLine.writebin", () -> serial.writebin(out, data, 256),
                    () -> Floor.call(writebin, data), () -> Floor.raw(writebin), writebin),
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

    /**
     * Nanoseconds per call over k calls; where each call is timed alone, each
     * call's time also goes to each from index at on.
     */
    private static double batch(Row r, int side, int k, double[] each, int at) {
        Call c = side == Floor.BRIDGE ? r.bridge() : side == Floor.FLOOR ? r.floor() : r.raw();
        if (r.steps() < 0) {
            return batch(c, k);
        }
        long sum = 0;
        for (int i = 0; i < k; i++) {
            Floor.prepare(r.steps(), side);
            long t0 = System.nanoTime();
            sink += c.run();
            long t = System.nanoTime() - t0;
            sum += t;
            if (each != null) {
                each[at + i] = t;
            }
            Floor.settle(r.steps(), side);
        }
        return (double) sum / k;
    }

    private static double batch(Row r, int side, int k) {
        return batch(r, side, k, null, 0);
    }

    private static double quantile(double[] v, double q) {
        double[] s = v.clone();
        Arrays.sort(s);
        double at = q * (s.length - 1);
        int lo = (int) at;
        int hi = Math.min(lo + 1, s.length - 1);
        return s[lo] + (s[hi] - s[lo]) * (at - lo);
    }

    private static double middleMean(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        int lo = s.length / 4;
        int hi = s.length - lo;
        double sum = 0;
        for (int i = lo; i < hi; i++) {
            sum += s[i];
        }
        return sum / (hi - lo);
    }

    private static void measure(Row r) {
        int sides = r.raw() == null ? 2 : 3;
        // Compiled before it is timed.
        for (int side = 0; side < sides; side++) {
            batch(r, side, WARM_CALLS);
        }
        int k = (int) Math.max(1, Math.min(200_000,
                BATCH_NS / Math.max(1, batch(r, Floor.FLOOR, 200))));
        double[][] t = new double[sides][ROUNDS];
        double[] ratio = new double[ROUNDS];
        double[] rawRatio = new double[ROUNDS];
        int slices = Math.min(k, SLICES);
        double[][] each = new double[sides][k];
        for (int i = 0; i < ROUNDS; i++) {
            // The round's calls in slices, the sides' slices in turned order
            // every other slice.
            int done = 0;
            for (int slice = 0; slice < slices; slice++) {
                int calls = k / slices + (slice < k % slices ? 1 : 0);
                for (int j = 0; j < sides; j++) {
                    int side = (i + slice) % 2 == 1 ? sides - 1 - j : j;
                    t[side][i] += batch(r, side, calls, each[side], done) * calls / k;
                }
                done += calls;
            }
            // Calls timed one by one: the mean of the round's middle half of
            // calls, so that a preempted call does not count for the side it
            // fell on, and the clock's steps do not show as they do in a
            // median call.
            for (int side = 0; side < sides && r.steps() >= 0 && k > 1; side++) {
                t[side][i] = middleMean(each[side]);
            }
            ratio[i] = t[0][i] / t[1][i];
            rawRatio[i] = sides == 3 ? t[0][i] / t[2][i] : 0;
        }
        System.out.printf("%s\t%.1f\t%.1f\t%.4f\t%.4f\t%.4f\t%.1f\t%.4f%n", r.method(),
                quantile(t[0], 0.5), quantile(t[1], 0.5), quantile(ratio, 0.5),
                quantile(ratio, 0.25), quantile(ratio, 0.75),
                sides == 3 ? quantile(t[2], 0.5) : 0, quantile(rawRatio, 0.5));
    }
}
