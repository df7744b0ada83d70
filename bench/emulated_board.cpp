// What one call costs on the emulated board, untraced, traced, and on the
// virtual board (traced, and publishing what it shows into a panel), there
// with nobody and with a viewer waiting for its frames: each row makes one
// kind of call on a node (or on a watched serial port) again and again, as
// a program on the virtual board makes it, each write with a value other
// than the last, so that each changes what the board shows.
//
//   emulated_board_bench [--calls N]   nanoseconds per call, the median
//                                      of 21 rounds
//   emulated_board_bench --instructions [--calls N]
//                                      instructions per call, counted by
//                                      callgrind (repeatable on a loaded
//                                      machine, unlike times)
//
// The untraced rows run first: once attached, a calls file stays. The
// virtual board's columns run in this program started again with a panel
// in its environment, as run-board starts a program: with nothing
// drifting, so that the board's own thread is all but idle.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakeboard.h"
#include "panel/panel.h"
#include "trace/calls_file.h"

namespace {

struct Row {
    const char *name;
    std::function<void()> call;
};

struct Nodes {
    int segment, pixelgrid, toggles, lcd, compass, led, tty, master;
};

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(1);
}

void set_up(Nodes &n)
{
    fb_reset();
    if (fb_corelamp_node("/dev/corelamp", 0) || fb_module_load() ||
        fb_node("/dev/segment", FB_RW) || fb_node("/dev/pixelgrid", FB_RW) ||
        fb_node("/dev/buzzer", FB_RW) || fb_node("/dev/togglebank", FB_R) ||
        fb_device_node("/dev/charpanel", "charpanel", FB_W) ||
        fb_device_node("/dev/magsense_sensor", "magsense", FB_RW))
        die("the board's nodes");
    const uint8_t switches[4] = {0x05, 0, 0, 0};
    fb_set_value("/dev/togglebank", switches, sizeof(switches));
    n.segment = open("/dev/segment", O_RDWR);
    n.pixelgrid = open("/dev/pixelgrid", O_WRONLY);
    n.toggles = open("/dev/togglebank", O_RDONLY);
    n.lcd = open("/dev/charpanel", O_WRONLY);
    n.compass = open("/dev/magsense_sensor", O_RDWR);
    n.led = open("/dev/corelamp", O_WRONLY);
    if (n.segment < 0 || n.pixelgrid < 0 || n.toggles < 0 || n.lcd < 0 ||
        n.compass < 0 || n.led < 0)
        die("opening the nodes");
}

// A pty as the serial port, raw; its master, which never blocks, is
// drained after each write.
void plug_serial(Nodes &n, std::string &port)
{
    n.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (n.master < 0 || grantpt(n.master) != 0 || unlockpt(n.master) != 0)
        die("a pseudo-terminal");
    port = ptsname(n.master);
}

std::vector<Row> rows(Nodes &n)
{
    static uint8_t block[28] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 5, 1, 16, 'A'};
    static const char text[64 + 1] =
        "The quick brown fox jumps over the lazy dog; the dog sleeps on. ";
    static char line[64 + 1];
    std::memcpy(line, text, sizeof(line));
    // Each write shows another value than the last.
    return {
        {"write 4 bytes (plain)",
         [&n] { static uint32_t v = 258; v ^= 1; (void)!write(n.segment, &v, 4); }},
        {"write 64 bytes (plain)",
         [&n] { line[0] ^= 0x20; (void)!write(n.pixelgrid, line, 64); }},
        {"read 4 bytes (plain)",
         [&n] { uint32_t v; (void)!read(n.toggles, &v, 4); }},
        {"ioctl, 28-byte block (LCD)",
         [&n] { block[12] ^= 1; (void)!ioctl(n.lcd, 0x4004BC07UL, block); }},
        {"ioctl, 2 bytes stored (compass)",
         [&n] { uint32_t h = 0; (void)!ioctl(n.compass, 0x80024D03UL, &h); }},
        {"write 1 byte (LED module)",
         [&n] { static uint8_t b = 0x0F; b ^= 0xFF; (void)!write(n.led, &b, 1); }},
        {"open and close (plain)",
         [] { close(open("/dev/buzzer", O_WRONLY)); }},
        {"write 4 bytes (serial port)",
         [&n] {
             char got[4096];
             (void)!write(n.tty, "ping", 4);
             (void)!read(n.master, got, sizeof(got));
         }},
    };
}

// A calls file as run-board makes one.
std::string calls_file()
{
    char name[] = "/tmp/emulated-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || ftruncate(fd, FB_CALLS_FILE_BYTES) != 0)
        die("the calls file");
    auto *f = static_cast<fb_calls_file *>(
        mmap(nullptr, FB_CALLS_FILE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (f == MAP_FAILED)
        die("mapping the calls file");
    f->version = FB_CALLS_VERSION;
    f->slots = FB_CALLS_SLOTS;
    f->slot_bytes = sizeof(fb_call_slot);
    __atomic_store_n(&f->magic, FB_CALLS_MAGIC, __ATOMIC_RELEASE);
    munmap(f, FB_CALLS_FILE_BYTES);
    return name;
}

double now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

double median_ns(const Row &r, int calls)
{
    std::vector<double> rounds;
    for (int round = 0; round < 21; round++) {
        double t0 = now_ns();
        for (int i = 0; i < calls; i++)
            r.call();
        rounds.push_back((now_ns() - t0) / calls);
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

// Each row's calls between a zeroing and a dump of callgrind's counts.
void count_row(const Row &r, int calls, const std::string &tag)
{
    for (int i = 0; i < calls / 10; i++)
        r.call();
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < calls; i++)
        r.call();
    CALLGRIND_DUMP_STATS_AT(tag.c_str());
}

// A panel as run-board makes one, with nothing drifting.
std::string panel_file()
{
    char name[] = "/tmp/emulated-bench-panel-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || ftruncate(fd, FB_PANEL_BYTES) != 0)
        die("the panel");
    auto *p = static_cast<fb_panel *>(
        mmap(nullptr, FB_PANEL_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (p == MAP_FAILED)
        die("mapping the panel");
    p->version = FB_PANEL_VERSION;
    p->size = FB_PANEL_BYTES;
    p->in_switches = 0x05;
    p->in_distance = 60;
    __atomic_store_n(&p->magic, FB_PANEL_MAGIC, __ATOMIC_RELEASE);
    munmap(p, FB_PANEL_BYTES);
    return name;
}

// The columns, in the order they run.
const char *const COLUMNS[] = {"untraced", "traced", "panel", "waited"};
const char *const HEADINGS[] = {"untraced", "traced", "virtual board", "a viewer waits"};

using Figures = std::map<std::string, double>;  // by "column:row"

void run_rows(const std::vector<Row> &all, int calls, bool counting, const char *column, Figures &out)
{
    for (const Row &r : all) {
        std::string tag = std::string(column) + ":" + r.name;
        if (counting)
            count_row(r, calls, tag);
        else
            out[tag] = median_ns(r, calls);
    }
}

// The rows run on the board. Started with a panel (the board a virtual
// one): traced, with nobody waiting and then with a viewer waiting for
// the frames; else untraced, then traced.
void run(int calls, bool counting, Figures &out)
{
    const char *panel = getenv(FB_PANEL_ENV);
    Nodes n{};
    std::string port;
    set_up(n);
    plug_serial(n, port);
    // The port is watched from the attach on; open it untraced first.
    n.tty = open(port.c_str(), O_RDWR | O_NOCTTY);
    termios raw;
    if (n.tty < 0 || tcgetattr(n.tty, &raw) != 0)
        die("the serial port");
    cfmakeraw(&raw);
    tcsetattr(n.tty, TCSANOW, &raw);
    std::vector<Row> all = rows(n);
    if (!panel)
        run_rows(all, calls, counting, "untraced", out);
    std::string file = calls_file();
    setenv("BOARD_SERIAL", port.c_str(), 1);
    if (fb_calls_attach(file.c_str()) != 0)
        die("attaching the calls file");
    unlink(file.c_str());
    // The open that makes the port watched.
    close(n.tty);
    n.tty = open(port.c_str(), O_RDWR | O_NOCTTY);
    if (!panel) {
        run_rows(all, calls, counting, "traced", out);
        return;
    }
    run_rows(all, calls, counting, "panel", out);
    // A viewer waits: each frame wakes it.
    int fd = open(panel, O_RDWR);
    auto *p = static_cast<fb_panel *>(
        mmap(nullptr, FB_PANEL_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (p == MAP_FAILED)
        die("mapping the panel");
    __atomic_add_fetch(&p->waiting, 1, __ATOMIC_SEQ_CST);
    run_rows(all, calls, counting, "waited", out);
    __atomic_sub_fetch(&p->waiting, 1, __ATOMIC_SEQ_CST);
}

std::string self_path()
{
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len < 0)
        die("this program's path");
    self[len] = '\0';
    return self;
}

// This program started again, on a new panel when panel is set, with
// standard output to out (-1: as it is); whether it ended well.
bool again(std::vector<std::string> argv, bool panel, int out)
{
    std::string file = panel ? panel_file() : "";
    pid_t pid = fork();
    if (pid == 0) {
        // A board of its own, as a program run-board starts makes one.
        if (panel) {
            setenv(FB_PANEL_ENV, file.c_str(), 1);
            unsetenv(FB_BOARD_ENV);
        }
        if (out >= 0)
            dup2(out, 1);
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status;
    bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    if (panel)
        unlink(file.c_str());
    return ok;
}

void print(const Figures &f, const char *what)
{
    Nodes unused{};
    std::printf("%-34s", what);
    for (const char *h : HEADINGS)
        std::printf(" %14s", h);
    std::printf("\n");
    for (const Row &r : rows(unused)) {
        std::printf("%-34s", r.name);
        for (const char *c : COLUMNS) {
            auto v = f.find(std::string(c) + ":" + r.name);
            std::printf(" %14.0f", v == f.end() ? -1.0 : v->second);
        }
        std::printf("\n");
    }
}

// This program again under callgrind, with and without a panel, its
// dumps of the calling thread read back: instructions per call of each
// row (the virtual board's own thread apart).
int count_instructions(int calls)
{
    char dir[] = "/tmp/emulated-bench-cg-XXXXXX";
    if (!mkdtemp(dir))
        die("a directory for callgrind");
    Figures per_call;
    for (bool panel : {false, true}) {
        std::string out = std::string("--callgrind-out-file=") + dir + "/cg";
        if (!again({"valgrind", "--tool=callgrind", "-q", "--separate-threads=yes", out, self_path(),
                    "--counted", "--calls", std::to_string(calls)}, panel, -1)) {
            std::fprintf(stderr, "emulated_board_bench: valgrind failed\n");
            return 1;
        }
        for (int part = 1;; part++) {
            std::string dump = std::string(dir) + "/cg." + std::to_string(part) + "-01";
            std::ifstream f(dump);
            if (!f)
                break;
            std::string line, tag;
            double total = -1;
            while (std::getline(f, line)) {
                if (line.rfind("desc: Trigger: Client Request: ", 0) == 0)
                    tag = line.substr(31);
                else if (line.rfind("summary: ", 0) == 0 || line.rfind("totals: ", 0) == 0)
                    total = std::stod(line.substr(line.find(' ') + 1));
            }
            if (!tag.empty() && total >= 0)
                per_call[tag] = total / calls;
            std::remove(dump.c_str());
        }
        for (const char *rest : {"/cg", "/cg-01", "/cg-02"})
            std::remove((std::string(dir) + rest).c_str());
    }
    rmdir(dir);
    print(per_call, "instructions per call");
    return per_call.empty();
}

// Nanoseconds per call: the columns without a panel here, those with one
// in this program started again, its figures read back.
int time_calls(int calls)
{
    Figures f;
    run(calls, false, f);
    FILE *tmp = std::tmpfile();
    if (!tmp || !again({self_path(), "--figures", "--calls", std::to_string(calls)}, true, fileno(tmp)))
        die("the virtual board's columns");
    std::rewind(tmp);
    char tag[256];
    double v;
    while (std::fscanf(tmp, " %255[^\t]\t%lf", tag, &v) == 2)
        f[tag] = v;
    std::fclose(tmp);
    print(f, "ns per call (median of 21 rounds)");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool instructions = false, counted = false, figures = false;
    int calls = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--instructions"))
            instructions = true;
        else if (!std::strcmp(argv[i], "--counted"))
            counted = true;
        else if (!std::strcmp(argv[i], "--figures"))
            figures = true;
        else if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
            calls = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--instructions] [--calls N]\n", argv[0]);
            return 2;
        }
    }
    if (instructions)
        return count_instructions(calls > 0 ? calls : 2000);
    Figures f;
    if (counted) {
        run(calls, true, f);
        return 0;
    }
    if (figures) {
        run(calls, false, f);
        for (const auto &kv : f)
            std::printf("%s\t%f\n", kv.first.c_str(), kv.second);
        return 0;
    }
    return time_calls(calls > 0 ? calls : 2000);
}
