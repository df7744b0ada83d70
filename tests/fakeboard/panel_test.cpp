// The virtual board's panel as a viewer sees it: programs started on it
// with the board preloaded publish their board, the newest one while it
// lives; the inputs reach the drivers only within their ranges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "panel.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;

struct PanelFile {
    std::string path;
    fb_panel *p = nullptr;

    PanelFile()
    {
        char dir[] = "/tmp/panel-test-XXXXXX";
        path = std::string(mkdtemp(dir)) + "/panel";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0 && ftruncate(fd, FB_PANEL_BYTES) == 0)
            p = static_cast<fb_panel *>(mmap(nullptr, FB_PANEL_BYTES,
                                             PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        close(fd);
    }
    ~PanelFile()
    {
        munmap(p, FB_PANEL_BYTES);
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }

    uint32_t published() const { return __atomic_load_n(&p->published, __ATOMIC_ACQUIRE); }

    // Frame n as a reader copies it: false when the ring has gone past it.
    bool frame(uint32_t n, fb_panel_frame *copy) const
    {
        const fb_panel_frame &slot = p->ring[n % FB_PANEL_FRAMES];
        uint32_t whole = 2 * n + 2;
        if (__atomic_load_n(&slot.seq, __ATOMIC_ACQUIRE) != whole)
            return false;
        std::memcpy(copy, &slot, sizeof(*copy));
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return __atomic_load_n(&slot.seq, __ATOMIC_ACQUIRE) == whole;
    }

    // The newest frame (zeros before the first).
    fb_panel_frame board() const
    {
        fb_panel_frame copy{};
        for (uint32_t n; (n = published()) != 0;)
            if (frame(n - 1, &copy))
                return copy;
        return copy;
    }

    void set(uint32_t fb_panel::*input, uint32_t v)
    {
        __atomic_store_n(&(p->*input), v, __ATOMIC_RELEASE);
    }

    // An input as a viewer sets it: the word, the count after it, the
    // board woken; the count.
    uint32_t input(uint32_t fb_panel::*word, uint32_t v)
    {
        set(word, v);
        uint32_t count = __atomic_add_fetch(&p->in_count, 1, __ATOMIC_SEQ_CST);
        syscall(SYS_futex, &p->in_count, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
        return count;
    }

    // Waits, as a viewer does, until more than seen frames are published
    // or the time is up: the count then.
    uint32_t await(uint32_t seen, std::chrono::seconds within) const
    {
        auto end = std::chrono::steady_clock::now() + within;
        __atomic_add_fetch(&p->waiting, 1, __ATOMIC_SEQ_CST);
        uint32_t now;
        while ((now = published()) == seen && std::chrono::steady_clock::now() < end) {
            timespec t = {static_cast<time_t>(within.count()), 0};
            syscall(SYS_futex, &p->published, FUTEX_WAIT, seen, &t, nullptr, 0);
        }
        __atomic_sub_fetch(&p->waiting, 1, __ATOMIC_SEQ_CST);
        return now;
    }

    // Whether the newest frame comes to satisfy ok within the time.
    bool shows(const std::function<bool(const fb_panel_frame &)> &ok,
               std::chrono::seconds within = 5s) const
    {
        auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            fb_panel_frame b = board();
            if (b.frames && ok(b))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    int owner() const { return __atomic_load_n(&p->owner, __ATOMIC_ACQUIRE); }
};

// A command started as the first process on a new board at the panel.
pid_t start(const PanelFile &panel, const std::vector<std::string> &command)
{
    std::string preload = std::string("LD_PRELOAD=") + FAKEBOARD_LIB;
    std::string env = std::string(FB_PANEL_ENV "=") + panel.path;
    char *envp[] = {const_cast<char *>(preload.c_str()), const_cast<char *>(env.c_str()),
                    const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0)
        return -1;
    return pid;
}

// The program on the board at path, writing byte to the LEDs.
pid_t start(const PanelFile &panel, const char *byte)
{
    return start(panel, {PANEL_PROGRAM, byte});
}

void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(VirtualBoardPanel, TheNewestProgramPublishesItsBoardAndTheOlderTakesOverWhenItEnds)
{
    PanelFile panel;
    ASSERT_NE(panel.p, nullptr);
    pid_t first = start(panel, "0x05");
    ASSERT_GT(first, 0);
    // LEDControl's byte 0x05 reaches the data register mirrored.
    EXPECT_TRUE(panel.shows([&](const fb_panel_frame &b) {
        return panel.owner() == first && b.gpio_dat == 0xA0 && b.led_open == 0;
    }));
    EXPECT_EQ(panel.p->magic, FB_PANEL_MAGIC);

    pid_t second = start(panel, "0x0F");
    ASSERT_GT(second, 0);
    EXPECT_TRUE(panel.shows([&](const fb_panel_frame &b) {
        return panel.owner() == second && b.gpio_dat == 0xF0;
    }));
    stop(second);
    EXPECT_TRUE(panel.shows([&](const fb_panel_frame &b) {
        return panel.owner() == first && b.gpio_dat == 0xA0;
    }));
    stop(first);
}

TEST(VirtualBoardPanel, InputsReachTheBoardOnlyWithinTheirRanges)
{
    PanelFile panel;
    ASSERT_NE(panel.p, nullptr);
    pid_t program = start(panel, "0");
    ASSERT_GT(program, 0);
    // A new panel starts with switches 1 and 3 on, the obstacle drifting.
    EXPECT_TRUE(panel.shows([](const fb_panel_frame &b) { return b.switches == 0x05; }));

    panel.set(&fb_panel::in_switches, 0x1A5);
    EXPECT_TRUE(panel.shows([](const fb_panel_frame &b) { return b.switches == 0xA5; }));

    panel.set(&fb_panel::in_moving, 0);
    panel.set(&fb_panel::in_distance, 42);
    EXPECT_TRUE(panel.shows([](const fb_panel_frame &b) { return b.distance == 42; }));
    panel.set(&fb_panel::in_distance, FB_PANEL_MAX_DISTANCE + 1);
    panel.set(&fb_panel::in_turning, 0);
    panel.set(&fb_panel::in_heading, 90);
    EXPECT_TRUE(panel.shows([](const fb_panel_frame &b) { return b.heading == 90; }));
    EXPECT_EQ(panel.board().distance, 42u);
    uint32_t count = panel.input(&fb_panel::in_heading, FB_PANEL_HEADINGS);
    EXPECT_TRUE(panel.shows([&](const fb_panel_frame &b) { return b.inputs_taken == count; }));
    EXPECT_EQ(panel.board().heading, 90u);
    stop(program);
}

// What a program on a new board at the panel printed on its standard
// output before it ended.
std::string output(const PanelFile &panel, const std::vector<std::string> &command)
{
    int out[2];
    if (pipe(out) != 0)
        return "";
    std::string preload = std::string("LD_PRELOAD=") + FAKEBOARD_LIB;
    std::string env = std::string(FB_PANEL_ENV "=") + panel.path;
    char *envp[] = {const_cast<char *>(preload.c_str()), const_cast<char *>(env.c_str()), nullptr};
    std::vector<char *> argv;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof(buf))) > 0;)
        text.append(buf, (size_t)n);
    close(out[0]);
    if (spawned == 0)
        waitpid(pid, nullptr, 0);
    return text;
}

// The board is whole before the program's first instruction: a program
// whose very first calls read the switches and the obstacle gets the
// panel's inputs, every time, not 0 bytes before the board's first round.
TEST(VirtualBoardPanel, AProgramsFirstReadsGetThePanelsInputs)
{
    for (int run = 0; run < 20; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        PanelFile panel;
        ASSERT_NE(panel.p, nullptr);
        panel.p->version = FB_PANEL_VERSION;
        panel.p->size = FB_PANEL_BYTES;
        panel.p->in_switches = 0xA5;
        panel.p->in_distance = 42;
        panel.p->in_moving = 0;
        panel.set(&fb_panel::magic, FB_PANEL_MAGIC);
        EXPECT_EQ(output(panel, {PANEL_PROGRAM, "read"}), "4 165\n4 42\n");
    }
}

// A program's last write is on the panel once it has ended normally, how
// ever soon after the write it ends (0x05 mirrored: 0xA0): sooner than
// the publisher's next round, only the frame it publishes as it ends has it.
TEST(VirtualBoardPanel, AProgramsLastWriteIsOnThePanelOnceItHasEnded)
{
    const struct {
        const char *name;
        std::vector<std::string> command;
    } cases[] = {
        {"return from main", {PANEL_PROGRAM, "0x05", "return"}},
        {"exit()", {PANEL_PROGRAM, "0x05", "exit"}},
#ifdef BOARD_JAVA_RUN
        {"a JVM's System.exit", {JAVA, "-cp", ACTIVITIES_JAR, "-Djava.library.path=" LIB_DIR, LAST_WRITE, "0x05"}},
        {"a JVM's main returning",
         {JAVA, "-cp", ACTIVITIES_JAR, "-Djava.library.path=" LIB_DIR, LAST_WRITE, "0x05", "return"}},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PanelFile panel;
        ASSERT_NE(panel.p, nullptr);
        output(panel, c.command);
        EXPECT_EQ(panel.board().gpio_dat, 0xA0u);
    }
}

// Each change is a frame of its own, published in the call that made it:
// a value written and overwritten at once is in the ring between the two
// frames around it, every one in the order the program made them.
TEST(VirtualBoardPanel, EveryChangeIsAFrameOfItsOwnInTheOrderMade)
{
    PanelFile panel;
    ASSERT_NE(panel.p, nullptr);
    output(panel, {PANEL_PROGRAM, "flash", "60"});
    uint32_t published = panel.published();
    ASSERT_GT(published, 120u);
    std::vector<uint32_t> digits, expected;
    int64_t t = 0;
    for (uint32_t n = published > FB_PANEL_FRAMES ? published - FB_PANEL_FRAMES : 0; n < published; n++) {
        fb_panel_frame f;
        ASSERT_TRUE(panel.frame(n, &f)) << "frame " << n;
        EXPECT_GE(f.t_ns, t) << "frame " << n;
        t = f.t_ns;
        // Frames of other changes (the obstacle's drift) show the digits as they were.
        if (f.digits_len && (digits.empty() || digits.back() != f.digits))
            digits.push_back(f.digits);
    }
    for (uint32_t i = 1; i <= 60; i++) {
        expected.push_back(i);
        expected.push_back(0);
    }
    EXPECT_EQ(digits, expected);
}

// A viewer that waits on the count is woken by the next publication (not
// left to its timeout): here the frame that takes the input it set.
TEST(VirtualBoardPanel, AWaitingViewerIsWokenByTheFrameThatTakesItsInput)
{
    PanelFile panel;
    ASSERT_NE(panel.p, nullptr);
    pid_t program = start(panel, "0");
    ASSERT_GT(program, 0);
    ASSERT_TRUE(panel.shows([](const fb_panel_frame &) { return true; }));
    for (uint32_t bits : {0x5Au, 0xA5u}) {
        SCOPED_TRACE(bits);
        uint32_t seen = panel.published();
        __atomic_add_fetch(&panel.p->waiting, 1, __ATOMIC_SEQ_CST);
        uint32_t count = panel.input(&fb_panel::in_switches, bits);
        timespec t = {20, 0};
        long woken = syscall(SYS_futex, &panel.p->published, FUTEX_WAIT, seen, &t, nullptr, 0);
        int err = errno;
        __atomic_sub_fetch(&panel.p->waiting, 1, __ATOMIC_SEQ_CST);
        // Woken, or published before the wait began: not timed out.
        EXPECT_TRUE(woken == 0 || err == EAGAIN) << std::strerror(err);
        EXPECT_TRUE(panel.shows([&](const fb_panel_frame &b) {
            return b.inputs_taken == count && b.switches == bits;
        }));
    }
    stop(program);
}

// On the virtual board the nodes are there by path too and /proc/devices
// names their drivers: boardcheck linked dynamically, which looks at
// each node before it opens it, finds the whole board, the serial port
// (a pseudo-terminal here) beside it.
TEST(VirtualBoardPanel, BoardcheckLinkedDynamicallyFindsEveryNode)
{
    PanelFile panel;
    ASSERT_NE(panel.p, nullptr);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string port = ptsname(master);
    std::string out = output(panel, {BOARDCHECK_DYNAMIC, "--open", port});
    close(master);
    const struct {
        const char *node, *driver, *open;
    } nodes[] = {
        {"/dev/corelamp (LEDs)", "247 is the corelamp module (\"CORE LAMP\")", "write-only"},
        {"/dev/buzzer (buzzer)", "\"buzzer\"", "write-only"},
        {"/dev/togglebank (DIP switches)", "\"togglebank\"", "read-only"},
        {"/dev/segment (segment display)", "\"segment\"", "read-write, synchronous"},
        {"/dev/boarddigit (digit display)", "\"boarddigit\"", "read-write, synchronous"},
        {"/dev/pixelgrid (dot-matrix)", "\"pixelgrid\"", "read-write, synchronous"},
        {"/dev/proximity (proximity sensor)", "\"proximity\"", "read-only"},
        {"/dev/charpanel (LCD)", "\"charpanel\"", "write-only, non-blocking"},
        {"/dev/magsense_sensor (compass)", "\"magsense_sensor\"", "read-write"},
    };
    // The line that starts with text, or "".
    auto line = [&](const std::string &text) {
        size_t at = out.find("\n" + text);
        return at == std::string::npos ? "" : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    };
    for (const auto &n : nodes) {
        SCOPED_TRACE(n.node);
        std::string ok = std::string("ok    ") + n.node + ": ";
        EXPECT_NE(line(ok + "character device "), "") << out;
        EXPECT_NE(line(ok + "major ").find(n.driver), std::string::npos) << out;
        EXPECT_NE(line(ok + "the app's open (" + n.open + ") succeeds"), "") << out;
        EXPECT_EQ(line(std::string("FAIL  ") + n.node), "") << out;
    }
    EXPECT_EQ(line("ok    " + port + " (serial port): major 136 is served by \"pts\""),
              "ok    " + port + " (serial port): major 136 is served by \"pts\"") << out;
}

// A script of one line after its #! line, removed with the test.
struct Script {
    std::string path;
    Script(const std::string &first, const std::string &body)
    {
        char name[] = "/tmp/panel-script-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        std::string text = first + "\n" + body + "\n";
        if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size() ||
            fchmod(fd, 0700) != 0)
            path.clear();
        close(fd);
    }
    ~Script() { unlink(path.c_str()); }
};

// The board the first process made stays reachable across its exec and
// for whatever it starts: the program at the end of each chain lights the
// LEDs on it (0x05 mirrored: 0xA0), the page's publisher alive.
TEST(VirtualBoardPanel, AProgramReachedThroughExecRunsOnTheBoardItsFirstProcessMade)
{
    const std::string prog = PANEL_PROGRAM;
    Script env_bash("#!/usr/bin/env bash", prog + " 0x05");
    // A wrapper, as python3 or java often are: the real program by exec.
    Script wrapper("#!/bin/sh", "exec " + prog + " \"$@\"");
    ASSERT_FALSE(env_bash.path.empty() || wrapper.path.empty());
    struct Case {
        const char *name;
        std::vector<std::string> command;
        uint32_t gpio;
    } cases[] = {
        {"env PROGRAM", {"env", prog, "0x05"}, 0xA0},
        {"env FOO=1 PROGRAM", {"env", "FOO=1", prog, "0x05"}, 0xA0},
        {"sh -c 'exec PROGRAM'", {"sh", "-c", "exec " + prog + " 0x05"}, 0xA0},
        {"sh -c 'PROGRAM & wait'", {"sh", "-c", prog + " 0x05 & wait"}, 0xA0},
        // Its parent gone before it starts: the descriptor it inherited.
        {"sh -c '(PROGRAM &)'", {"sh", "-c", "(sleep 0.2; exec " + prog + " 0x05) &"}, 0xA0},
        {"#!/usr/bin/env bash", {env_bash.path}, 0xA0},
        {"wrapper script", {"env", wrapper.path, "0x05"}, 0xA0},
#ifdef BOARD_JAVA_RUN
        // HelloBoard lights 0x0F: 0xF0 in the register.
        {"env FOO=1 java", {"env", "FOO=1", JAVA, "-cp", ACTIVITIES_JAR,
                            "-Djava.library.path=" LIB_DIR, HELLO_BOARD}, 0xF0},
        {"sh -c 'exec env java'", {"sh", "-c", std::string("exec env ") + JAVA +
                                   " -cp " ACTIVITIES_JAR " -Djava.library.path=" LIB_DIR
                                   " " HELLO_BOARD}, 0xF0},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PanelFile panel;
        ASSERT_NE(panel.p, nullptr);
        pid_t first = start(panel, c.command);
        ASSERT_GT(first, 0);
        bool lit = panel.shows([&](const fb_panel_frame &b) {
            return b.gpio_dat == c.gpio && panel.owner() > 0 && kill(panel.owner(), 0) == 0;
        }, 30s);
        EXPECT_TRUE(lit);
        int owner = panel.owner();
        if (owner > 0 && owner != first)
            kill(owner, SIGKILL);
        stop(first);
    }
}

} // namespace
