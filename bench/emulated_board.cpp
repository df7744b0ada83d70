// What one call costs on the emulated board, untraced and traced: each
// row makes one kind of call on a node (or on a watched serial port)
// again and again, as a program on the virtual board makes it.
//
//   emulated_board_bench [--calls N]   nanoseconds per call, the median
//                                      of 21 rounds
//   emulated_board_bench --instructions [--calls N]
//                                      instructions per call, counted by
//                                      callgrind (repeatable on a loaded
//                                      machine, unlike times)
//
// The untraced rows run first: once attached, a calls file stays.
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
    return {
        {"write 4 bytes (plain)",
         [&n] { uint32_t v = 258; (void)!write(n.segment, &v, 4); }},
        {"write 64 bytes (plain)",
         [&n] { (void)!write(n.pixelgrid, text, 64); }},
        {"read 4 bytes (plain)",
         [&n] { uint32_t v; (void)!read(n.toggles, &v, 4); }},
        {"ioctl, 28-byte block (LCD)",
         [&n] { (void)!ioctl(n.lcd, 0x4004BC07UL, block); }},
        {"ioctl, 2 bytes stored (compass)",
         [&n] { uint32_t h = 0; (void)!ioctl(n.compass, 0x80024D03UL, &h); }},
        {"write 1 byte (LED module)",
         [&n] { uint8_t b = 0x0F; (void)!write(n.led, &b, 1); }},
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

// The rows run on the board, first untraced, then traced; per_row gets
// each row's figure for each.
void run(int calls, bool counting, std::map<std::string, double> *untraced,
         std::map<std::string, double> *traced)
{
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
    for (const Row &r : all) {
        if (counting)
            count_row(r, calls, std::string("untraced:") + r.name);
        else
            (*untraced)[r.name] = median_ns(r, calls);
    }
    std::string file = calls_file();
    setenv("BOARD_SERIAL", port.c_str(), 1);
    if (fb_calls_attach(file.c_str()) != 0)
        die("attaching the calls file");
    unlink(file.c_str());
    // The open that makes the port watched.
    close(n.tty);
    n.tty = open(port.c_str(), O_RDWR | O_NOCTTY);
    for (const Row &r : all) {
        if (counting)
            count_row(r, calls, std::string("traced:") + r.name);
        else
            (*traced)[r.name] = median_ns(r, calls);
    }
}

// This program again under callgrind, its dumps read back: instructions
// per call of each row.
int count_instructions(int calls)
{
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (len < 0)
        die("this program's path");
    self[len] = '\0';
    char dir[] = "/tmp/emulated-bench-cg-XXXXXX";
    if (!mkdtemp(dir))
        die("a directory for callgrind");
    std::string out = std::string("--callgrind-out-file=") + dir + "/cg";
    std::string n = std::to_string(calls);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("valgrind", "valgrind", "--tool=callgrind", "-q", out.c_str(), self,
               "--counted", "--calls", n.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "emulated_board_bench: valgrind failed\n");
        return 1;
    }
    std::map<std::string, double> per_call;
    for (int part = 1;; part++) {
        std::ifstream f(std::string(dir) + "/cg." + std::to_string(part));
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
        std::remove((std::string(dir) + "/cg." + std::to_string(part)).c_str());
    }
    std::remove((std::string(dir) + "/cg").c_str());
    rmdir(dir);
    Nodes unused{};
    std::printf("%-34s %12s %12s\n", "instructions per call", "untraced", "traced");
    for (const Row &r : rows(unused))
        std::printf("%-34s %12.0f %12.0f\n", r.name,
                    per_call[std::string("untraced:") + r.name],
                    per_call[std::string("traced:") + r.name]);
    return per_call.empty();
}

} // namespace

int main(int argc, char **argv)
{
    bool instructions = false, counted = false;
    int calls = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "--instructions"))
            instructions = true;
        else if (!std::strcmp(argv[i], "--counted"))
            counted = true;
        else if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
            calls = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--instructions] [--calls N]\n", argv[0]);
            return 2;
        }
    }
    if (instructions)
        return count_instructions(calls > 0 ? calls : 2000);
    if (counted) {
        run(calls, true, nullptr, nullptr);
        return 0;
    }
    std::map<std::string, double> untraced, traced;
    run(calls > 0 ? calls : 2000, false, &untraced, &traced);
    Nodes unused{};
    std::printf("%-34s %12s %12s\n", "ns per call (median of 21 rounds)", "untraced", "traced");
    for (const Row &r : rows(unused))
        std::printf("%-34s %12.0f %12.0f\n", r.name, untraced[r.name], traced[r.name]);
    return 0;
}
