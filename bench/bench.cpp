// Every native method against its floor, on real kernel nodes, in one
// table: board_bench [--markdown FILE] [--only library.Method] [--no-jvm]
//
// Each round runs a batch of the method and a batch of its floor in
// slices, back to back in alternating order, so that both see the same
// machine; a figure is the median over the rounds, and a ratio the median
// of the rounds' own ratios, judged with the middle half of them.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "method_table.h"

namespace {

using method_table::Call;
using method_table::Method;
using method_table::Side;
using method_table::Step;

// A batch lasts about this long; per-call steps are left out of it.
constexpr double BATCH_NS = 2e6;
constexpr int ROUNDS = 101;
constexpr int WARM_ROUNDS = 5;
// Pausing methods: about this much time per side, in rounds of one call.
constexpr double PAUSE_BUDGET_NS = 1.5e9;

// Goals, reported and never enforced.
constexpr double CALL_GOAL = 1.02;
constexpr double BULK_GOAL = 0.98;
constexpr double OVERSHOOT_GOAL_NS = 1e6;

double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

// Nanoseconds per call over k calls; where each call is timed alone,
// each call's time also goes to each.
double batch(const Side &s, Call &c, int k, std::vector<double> *each = nullptr)
{
    if (!s.prepare && !s.settle && !s.alone) {
        double t0 = now_ns();
        for (int i = 0; i < k; i++)
            s.call(c);
        return (now_ns() - t0) / k;
    }
    double sum = 0;
    for (int i = 0; i < k; i++) {
        if (s.prepare)
            s.prepare(c);
        double t0 = now_ns();
        s.call(c);
        double t = now_ns() - t0;
        sum += t;
        if (each)
            each->push_back(t);
        if (s.settle)
            s.settle(c);
    }
    return sum / k;
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    double at = q * (v.size() - 1);
    size_t lo = static_cast<size_t>(at);
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - lo);
}

// The mean of the middle half of calls timed one by one.  A call the
// machine preempted falls outside it, as outside the median; but a median
// is one call's time, a whole number of the clock's steps (10 ns on some
// machines, 1.5 % of a 650 ns call), so that a step or two between the
// sides' medians could put a row over its goal.
double middle_mean(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t lo = v.size() / 4, hi = v.size() - lo;
    double sum = 0;
    for (size_t i = lo; i < hi; i++)
        sum += v[i];
    return sum / (hi - lo);
}

struct Rounds {
    // ns per call; bridge / floor; and, with a raw side, its ns and
    // bridge / raw
    std::vector<double> bridge, floor, ratio, raw, raw_ratio;
};

// A round's k calls per side go in slices, the sides' slices back to back
// in turned order every other slice, so that what the machine does
// meanwhile falls on every side alike; the raw side, where given, runs
// among them.
constexpr int SLICES = 16;

Rounds interleave(const Side &b, Call &cb, const Side &f, Call &cf, int rounds, int k,
                  int warm = WARM_ROUNDS, const Side *raw = nullptr, Call *cr = nullptr)
{
    Rounds r;
    int slices = std::min(k, SLICES);
    for (int i = -warm; i < rounds; i++) {
        double t[3] = {};
        // Calls timed one by one: the round's figure is the mean of its
        // middle half, so that a call the machine preempted does not count
        // for the side it fell on.
        std::vector<double> each[3];
        int sides = raw ? 3 : 2;
        for (int slice = 0; slice < slices; slice++) {
            int calls = k / slices + (slice < k % slices);
            for (int j = 0; j < sides; j++) {
                int which = ((i + slice) % 2) ? sides - 1 - j : j;
                if (which == 0)
                    t[0] += batch(b, cb, calls, &each[0]) * calls / k;
                else if (which == 1)
                    t[1] += batch(f, cf, calls, &each[1]) * calls / k;
                else
                    t[2] += batch(*raw, *cr, calls, &each[2]) * calls / k;
            }
        }
        for (int j = 0; j < sides; j++)
            if (!each[j].empty() && k > 1)
                t[j] = middle_mean(each[j]);
        if (i < 0)
            continue;
        r.bridge.push_back(t[0]);
        r.floor.push_back(t[1]);
        r.ratio.push_back(t[0] / t[1]);
        if (raw) {
            r.raw.push_back(t[2]);
            r.raw_ratio.push_back(t[0] / t[2]);
        }
    }
    return r;
}

// A batch size that makes the floor's batch last about BATCH_NS.
int batch_size(const Side &f, Call &cf)
{
    double one = batch(f, cf, 20);
    return std::clamp(static_cast<int>(BATCH_NS / std::max(one, 1.0)), 1, 200000);
}

struct Row {
    std::string what, bridge, floor, ratio, spread, goal, raw = "—";
};

std::string fmt(const char *f, double a, double b = 0)
{
    char s[96];
    std::snprintf(s, sizeof s, f, a, b);
    return s;
}

std::string ns(double v)
{
    return v < 1e4 ? fmt("%.0f ns", v) : v < 1e6 ? fmt("%.1f µs", v / 1e3)
                                                 : fmt("%.2f ms", v / 1e6);
}

std::string verdict(bool met, const std::string &goal)
{
    return goal + (met ? ": met" : ": missed");
}

// A ratio's verdict by its middle half as well as its median: a median
// beyond the goal with the goal inside the middle half is within the
// noise (a shared machine moves a median by a few per cent); a miss is a
// middle half wholly beyond it.  `worse` orders two ratios.
template <typename Worse>
std::string ratio_verdict(double median, double p25, double p75, double goal,
                          const std::string &text, Worse worse)
{
    if (!worse(median, goal))
        return text + ": met";
    bool wholly = worse(p25, goal) && worse(p75, goal);
    return text + (wholly ? ": missed" : ": within the noise");
}

Row call_row(const std::string &what, double b, double f, double ratio, double p25,
             double p75)
{
    return {what, ns(b), ns(f), fmt("%.3f", ratio), fmt("%.3f–%.3f", p25, p75),
            ratio_verdict(ratio, p25, p75, CALL_GOAL, fmt("≤ %.2f×", CALL_GOAL),
                          [](double a, double goal) { return a > goal; })};
}

// The bridge against the raw system calls alone: what the JNI calls the
// floor makes cost on top of them.
std::string raw_cell(double raw_ns, double raw_ratio)
{
    return fmt("%.3f", raw_ratio) + " (" + ns(raw_ns) + ")";
}

void run_steps(Step step, Call &c)
{
    if (step)
        step(c);
}

void measure(const Method &m, std::vector<Row> &rows)
{
    Call cb, cf;
    method_table::bind(m, cb, cf);
    run_steps(m.bridge.setup, cb);
    run_steps(m.floor.setup, cf);

    std::string what = method_table::name(m);
    if (m.pause_us) {
        int rounds = std::clamp(static_cast<int>(PAUSE_BUDGET_NS / (m.pause_us * 1e3)), 10, 200);
        Rounds r = interleave(m.bridge, cb, m.floor, cf, rounds, 1, 1);
        auto over = [&](std::vector<double> v) {
            for (double &x : v)
                x -= m.pause_us * 1e3;
            return v;
        };
        std::vector<double> ob = over(r.bridge), of = over(r.floor);
        double median = quantile(ob, 0.5);
        rows.push_back({what + fmt(", overshoot of its %.0f ms pause", m.pause_us / 1e3),
                        "+" + ns(median) + " median, +" + ns(quantile(ob, 1)) + " worst",
                        "+" + ns(quantile(of, 0.5)) + " median, +" + ns(quantile(of, 1)) + " worst",
                        fmt("%.3f", quantile(r.ratio, 0.5)),
                        fmt("%.3f–%.3f", quantile(r.ratio, 0.25), quantile(r.ratio, 0.75)),
                        verdict(median <= OVERSHOOT_GOAL_NS, "median ≤ 1 ms")});
    } else {
        // One row per transfer size, or one.
        std::vector<int> counts = m.counts;
        if (counts.empty())
            counts.push_back(0);
        Call cr;
        cr.env = cf.env;
        const Side *raw = m.raw.call ? &m.raw : nullptr;
        if (raw)
            run_steps(raw->setup, cr);
        for (int count : counts) {
            cb.count = cf.count = cr.count = count;
            int k = batch_size(m.floor, cf);
            Rounds r = interleave(m.bridge, cb, m.floor, cf, ROUNDS, k, WARM_ROUNDS, raw, &cr);
            std::string row = count ? what + fmt(", %.0f bytes", count) : what;
            rows.push_back(call_row(row, quantile(r.bridge, 0.5), quantile(r.floor, 0.5),
                                    quantile(r.ratio, 0.5), quantile(r.ratio, 0.25),
                                    quantile(r.ratio, 0.75)));
            if (raw)
                rows.back().raw = raw_cell(quantile(r.raw, 0.5), quantile(r.raw_ratio, 0.5));
        }
        if (raw)
            run_steps(raw->teardown, cr);
    }
    run_steps(m.bridge.teardown, cb);
    run_steps(m.floor.teardown, cf);

    if (!m.bulk.block)
        return;
    Call bb, bf;
    method_table::bind(m, bb, bf);
    Side bulk_bridge = m.bulk.bridge, bulk_floor = m.bulk.floor;
    bulk_bridge.alone = bulk_floor.alone = true;
    run_steps(m.bulk.bridge.setup, bb);
    run_steps(m.bulk.floor.setup, bf);
    int k = batch_size(bulk_floor, bf);
    Rounds r = interleave(bulk_bridge, bb, bulk_floor, bf, ROUNDS, k);
    // Throughput: the ratio turns over.
    for (double &x : r.ratio)
        x = 1 / x;
    auto mbps = [&](double ns_per_block) { return fmt("%.1f MB/s", m.bulk.block / ns_per_block * 1e3); };
    double ratio = quantile(r.ratio, 0.5);
    double p25 = quantile(r.ratio, 0.25), p75 = quantile(r.ratio, 0.75);
    rows.push_back({what + fmt(", %.0f-byte blocks", m.bulk.block),
                    mbps(quantile(r.bridge, 0.5)), mbps(quantile(r.floor, 0.5)),
                    fmt("%.3f", ratio), fmt("%.3f–%.3f", p25, p75),
                    ratio_verdict(ratio, p25, p75, BULK_GOAL, fmt("≥ %.2f×", BULK_GOAL),
                                  [](double a, double goal) { return a < goal; })});
    run_steps(m.bulk.bridge.teardown, bb);
    run_steps(m.bulk.floor.teardown, bf);
}

#ifdef BENCH_JAVA
// The JVM's rows: its benchmark prints one line per method, tab-separated:
// name, bridge ns, floor ns, ratio, its 25th and 75th percentiles, raw ns
// and the ratio to raw.
void jvm_rows(const std::string &only, std::vector<Row> &rows)
{
    int out[2];
    if (pipe(out) != 0)
        return;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(BENCH_JAVA, BENCH_JAVA, "-XX:+UseSerialGC", "-Djava.library.path=" BENCH_LIBDIR,
              "-cp", BENCH_CLASSPATH, "bench.BridgeBench", only.c_str(), nullptr);
        std::perror(BENCH_JAVA);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "board_bench: the JVM's benchmark failed (status %d)\n", status);

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name;
        double b, fl, ratio, p25, p75, raw, raw_ratio;
        if (std::getline(f, name, '\t') && f >> b >> fl >> ratio >> p25 >> p75 >> raw >> raw_ratio) {
            rows.push_back(call_row(name + ", from Java", b, fl, ratio, p25, p75));
            if (raw > 0)
                rows.back().raw = raw_cell(raw, raw_ratio);
        }
    }
}
#endif

std::string table(const std::vector<Row> &rows)
{
    const char *head[] = {"Method", "Bridge", "Floor", "Ratio", "Ratio p25–p75", "Goal",
                          "Ratio to raw calls"};
    auto cells = [](const Row &r) {
        return std::vector<std::string>{r.what, r.bridge, r.floor, r.ratio, r.spread, r.goal,
                                        r.raw};
    };
    // Width in characters, not bytes: µ, ≤ and – are two and three bytes.
    auto width = [](const std::string &s) {
        size_t w = 0;
        for (unsigned char ch : s)
            w += (ch & 0xC0) != 0x80;
        return w;
    };
    std::vector<size_t> w;
    for (const char *h : head)
        w.push_back(width(h));
    for (const Row &r : rows) {
        auto c = cells(r);
        for (size_t i = 0; i < c.size(); i++)
            w[i] = std::max(w[i], width(c[i]));
    }
    auto line = [&](const std::vector<std::string> &c) {
        std::string s = "|";
        for (size_t i = 0; i < c.size(); i++)
            s += " " + c[i] + std::string(w[i] - width(c[i]), ' ') + " |";
        return s + "\n";
    };
    std::string out = line({std::begin(head), std::end(head)});
    std::vector<std::string> rule;
    for (size_t x : w)
        rule.push_back(std::string(x, '-'));
    out += line(rule);
    for (const Row &r : rows)
        out += line(cells(r));
    return out;
}

// What the columns say, printed above the table.
const char LEGEND[] =
    "Time per call, each the median over interleaved rounds of the bridge's method and its "
    "floor: plain C making every step the method must make, its system calls on the same "
    "node, the JNI calls it cannot do without (its strings, its array's length and elements, "
    "the string it returns) and the work on its data (the speed looked up, the text checked, "
    "bytes widened or narrowed, samples sorted). Ratio is the median of the rounds' own "
    "bridge/floor ratios, with its middle half beside it; Ratio to raw calls, where the floor "
    "makes JNI calls, the bridge against the system calls alone. Calls with a step of their "
    "own around them (a far end that sends or takes the bytes) are timed one by one, a round "
    "counting the mean of the middle half of its calls. Block rows are throughput, the far end's "
    "side included, their ratio turned over; pausing rows are the time beyond the fixed "
    "pause. The goals are the project's: a bridge adds at most 2% to its floor, moves blocks "
    "at least 98% as fast as its floor and overshoots a pause by at most 1 ms in the median. "
    "A ratio whose median misses its goal while its middle half reaches it is within the "
    "noise; a miss is a middle half wholly beyond the goal. Rows from Java run first, "
    "in a JVM of their own that calls both sides; their times come from another moment of the "
    "machine, so compare a row with its own floor only.";

// The rows of the JVM's benchmark (bench/java/bench/BridgeBench.java).
const char *const JVM_METHODS[] = {"corelamp.LEDControl", "SerialLine.readbin",
                                   "SerialLine.writebin"};

std::string machine()
{
    double load[3] = {};
    getloadavg(load, 3);
    return fmt("Load average %.1f", load[0]) +
           fmt(" on %.0f CPUs when the run began; the figures are as measured.",
               static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));
}

} // namespace

int main(int argc, char **argv)
{
    std::string markdown, only;
    bool jvm = true;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--markdown" && i + 1 < argc)
            markdown = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--no-jvm")
            jvm = false;
        else {
            std::fprintf(stderr, "usage: %s [--markdown FILE] [--only library.Method] [--no-jvm]\n",
                         argv[0]);
            return 2;
        }
    }
    // A name that matches nothing runs nothing and leaves the last table.
    if (!only.empty() && !method_table::find(only)) {
        std::fprintf(stderr, "board_bench: no method is named %s; the methods are:\n",
                     only.c_str());
        for (const Method &m : method_table::all())
            std::fprintf(stderr, "  %s\n", method_table::name(m).c_str());
        return 2;
    }
    bool jvm_has_only = only.empty();
    for (const char *name : JVM_METHODS)
        jvm_has_only = jvm_has_only || only == name;

    std::string about = machine();
    std::string err = method_table::enter_board();
    if (!err.empty()) {
        std::fprintf(stderr, "board_bench: %s\n", err.c_str());
        return 1;
    }

    std::vector<Row> rows, jvm_side;
#ifdef BENCH_JAVA
    // The JVM reads its configuration from /etc: it runs before /etc is
    // made private, and no method it calls touches /etc.
    if (jvm && jvm_has_only) {
        std::fprintf(stderr, "board_bench: timing the rows from Java\n");
        jvm_rows(only, jvm_side);
    }
#else
    (void)jvm;
    (void)jvm_has_only;
#endif
    err = method_table::private_etc();
    if (!err.empty()) {
        std::fprintf(stderr, "board_bench: %s\n", err.c_str());
        return 1;
    }
    size_t done = 0, total = only.empty() ? method_table::all().size() : 1;
    for (const Method &m : method_table::all()) {
        if (!only.empty() && method_table::name(m) != only)
            continue;
        std::fprintf(stderr, "board_bench: timing %s (method %zu of %zu)\n",
                     method_table::name(m).c_str(), ++done, total);
        measure(m, rows);
    }
    rows.insert(rows.end(), jvm_side.begin(), jvm_side.end());
    std::string out = about + "\n\n" + LEGEND + "\n\n" + table(rows);
    std::fputs(("\n" + out).c_str(), stdout);
    if (!markdown.empty()) {
        std::ofstream(markdown) << out;
        std::printf("\nwritten to %s\n", markdown.c_str());
    }
    return 0;
}
