// The virtual board's panel as a viewer sees it: programs started on it
// with the board preloaded publish their board, the newest one while it
// lives; the inputs reach the drivers only within their ranges.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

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

    // A consistent copy of the board part, as a reader makes it.
    fb_panel board() const
    {
        fb_panel copy;
        for (;;) {
            uint32_t before = __atomic_load_n(&p->seq, __ATOMIC_ACQUIRE);
            if (before & 1)
                continue;
            std::memcpy(&copy, p, sizeof(copy));
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(&p->seq, __ATOMIC_ACQUIRE) == before)
                return copy;
        }
    }

    void set(uint32_t fb_panel::*input, uint32_t v)
    {
        __atomic_store_n(&(p->*input), v, __ATOMIC_RELEASE);
    }

    // Whether the board part comes to satisfy ok within 5 s.
    bool shows(const std::function<bool(const fb_panel &)> &ok) const
    {
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            fb_panel b = board();
            if (b.frames && ok(b))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
};

// The program on the board at path, writing byte to the LEDs.
pid_t start(const PanelFile &panel, const char *byte)
{
    std::string preload = std::string("LD_PRELOAD=") + FAKEBOARD_LIB;
    std::string env = std::string(FB_PANEL_ENV "=") + panel.path;
    char *envp[] = {const_cast<char *>(preload.c_str()), const_cast<char *>(env.c_str()), nullptr};
    char *argv[] = {const_cast<char *>(PANEL_PROGRAM), const_cast<char *>(byte), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, PANEL_PROGRAM, nullptr, nullptr, argv, envp) != 0)
        return -1;
    return pid;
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
    EXPECT_TRUE(panel.shows([&](const fb_panel &b) {
        return b.owner == first && b.gpio_dat == 0xA0 && b.led_open == 0;
    }));
    EXPECT_EQ(panel.p->magic, FB_PANEL_MAGIC);

    pid_t second = start(panel, "0x0F");
    ASSERT_GT(second, 0);
    EXPECT_TRUE(panel.shows([&](const fb_panel &b) {
        return b.owner == second && b.gpio_dat == 0xF0;
    }));
    stop(second);
    EXPECT_TRUE(panel.shows([&](const fb_panel &b) {
        return b.owner == first && b.gpio_dat == 0xA0;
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
    EXPECT_TRUE(panel.shows([](const fb_panel &b) { return b.switches == 0x05; }));

    panel.set(&fb_panel::in_switches, 0x1A5);
    EXPECT_TRUE(panel.shows([](const fb_panel &b) { return b.switches == 0xA5; }));

    panel.set(&fb_panel::in_moving, 0);
    panel.set(&fb_panel::in_distance, 42);
    EXPECT_TRUE(panel.shows([](const fb_panel &b) { return b.distance == 42; }));
    panel.set(&fb_panel::in_distance, FB_PANEL_MAX_DISTANCE + 1);
    panel.set(&fb_panel::in_turning, 0);
    panel.set(&fb_panel::in_heading, 90);
    EXPECT_TRUE(panel.shows([](const fb_panel &b) { return b.heading == 90; }));
    EXPECT_EQ(panel.board().distance, 42u);
    panel.set(&fb_panel::in_heading, 360);
    uint32_t frames = panel.board().frames;
    EXPECT_TRUE(panel.shows([&](const fb_panel &b) { return b.frames > frames + 2; }));
    EXPECT_EQ(panel.board().heading, 90u);
    stop(program);
}

} // namespace
