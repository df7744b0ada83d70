// One board for every process on it: a forked child shares it and its
// parent's open files, a program started by exec keeps what the exec
// kept, and a process killed inside the board leaves it to the others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_test.h"

namespace {

using namespace board_test;

TEST_F(FakeBoard, ForkedProcessesCopyingAtOnceKeepTheirOwnBytes)
{
    // One board, two processes, each writing its own pattern to a node of
    // its own at the same time: a copy of a caller's memory that crossed
    // into the other process would show in the other node's log.
    constexpr char OTHER[] = "/dev/togglebank";
    fb_node(NODE, FB_RW);
    fb_node(OTHER, FB_RW);
    constexpr int CALLS = 2000;
    auto writes = [](const char *path, char pattern) {
        std::vector<char> buf(256, pattern);
        int fd = open(path, O_WRONLY);
        for (int i = 0; i < CALLS; i++)
            write(fd, buf.data(), buf.size());
        close(fd);
    };
    auto foreign = [](const char *path, char pattern) {
        int n = 0;
        for (const fb_event &e : events(path))
            if (e.op == FB_WRITE)
                n += std::count_if(e.data, e.data + e.len,
                                   [&](uint8_t b) { return b != uint8_t(pattern); });
        return n;
    };
    // The first write copies before the fork, so both start with a pipe.
    writes(NODE, 'p');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        writes(OTHER, 'c');
        _exit(0);
    }
    writes(NODE, 'p');
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(foreign(NODE, 'p'), 0) << "bytes of the child's in the parent's writes";
    EXPECT_EQ(foreign(OTHER, 'c'), 0) << "bytes of the parent's in the child's writes";
}

TEST_F(FakeBoard, AForkedChildSharesTheBoardAndItsParentsOpenFiles)
{
    fb_node(NODE, FB_RW);
    int fd = open(NODE, O_WRONLY);
    ASSERT_GE(fd, 0);
    Child child([&](Child &c) {
        c.tell(write(fd, "kid", 3) == 3 ? 'y' : 'n');
        c.heard_back();
    });
    ASSERT_EQ(child.heard(), 'y');
    uint8_t shown[8];
    ASSERT_EQ(fb_shown(NODE, shown, sizeof(shown)), 3u);
    EXPECT_EQ(std::memcmp(shown, "kid", 3), 0);
    // The child's inherited descriptor keeps the file open.
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(fb_open_count(NODE), 1);
    child.say('x');
    EXPECT_EQ(child.wait(), 0);
    // Its end closed it, as a kernel closes an ended process's files.
    EXPECT_EQ(fb_open_count(NODE), 0);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_WRITE, FB_CLOSE, FB_CLOSE}));
}

TEST_F(FakeBoard, WhatAChildDeclaresAndDoesIsOnItsParentsBoard)
{
    Child child([](Child &c) {
        fb_node("/dev/segment", FB_RW);
        int fd = open("/dev/segment", O_RDWR);
        c.tell(write(fd, "\x02\x01\x00\x00", 4) == 4 ? 'y' : 'n');
    });
    ASSERT_EQ(child.heard(), 'y');
    EXPECT_EQ(child.wait(), 0);
    ASSERT_EQ(ops("/dev/segment"), (Ops{FB_OPEN, FB_WRITE, FB_CLOSE}));
    EXPECT_EQ(bytes(events("/dev/segment")[1]), testkit::le32(258));
}

// In and out of the board until told to stop; a plain thread, so that a
// forked child has nothing of it on its heap.
std::atomic<bool> stop_busy;

void *busy_caller(void *)
{
    uint8_t shown[4];
    while (!stop_busy) {
        fb_open_count(NODE);
        fb_shown(NODE, shown, sizeof(shown));
    }
    return nullptr;
}

TEST_F(FakeBoard, AForkRacingAThreadInsideTheBoardLeavesTheChildUsable)
{
    fb_node(NODE, FB_RW);
    stop_busy = false;
    pthread_t busy;
    ASSERT_EQ(pthread_create(&busy, nullptr, busy_caller, nullptr), 0);
    std::fflush(nullptr);
    for (int i = 0; i < 50; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            // A child stuck on a lock its copy was born holding ends here.
            alarm(20);
            int fd = open(NODE, O_WRONLY);
            _exit(fd >= 0 && write(fd, "c", 1) == 1 && close(fd) == 0 ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "fork " << i << ": status " << status;
        if (status != 0)
            break;
    }
    stop_busy = true;
    pthread_join(busy, nullptr);
    EXPECT_EQ(fb_open_count(NODE), 0);
}

// A process killed anywhere, inside the board's lock too, leaves the
// board to the others, before the killed one is reaped and after.  The
// board is tried by another child, made before the kill (a fork goes
// through the board) and waited for with a bound, so that a board left
// locked fails the test, not the run.
TEST_F(FakeBoard, AProcessKilledInsideTheBoardLeavesItToTheOthers)
{
    fb_node(NODE, FB_RW);
    constexpr int KILLS = 20;
    for (int i = 0; i < KILLS; i++) {
        const bool reaped_first = i % 2 == 0;
        SCOPED_TRACE("kill " + std::to_string(i) +
                     (reaped_first ? ", reaped first" : ", not reaped yet"));
        int busy_in[2], go[2];
        ASSERT_EQ(pipe(busy_in), 0);
        ASSERT_EQ(pipe(go), 0);
        std::fflush(nullptr);
        pid_t busy = fork();
        if (busy == 0) {
            uint8_t shown[4];
            for (bool told = false;; told = true) {
                fb_open_count(NODE);
                fb_shown(NODE, shown, sizeof(shown));
                if (!told)
                    (void)!write(busy_in[1], "i", 1);
            }
        }
        pid_t user = fork();
        if (user == 0) {
            char c;
            close(go[1]);
            if (read(go[0], &c, 1) != 1)
                _exit(2);
            int fd = open(NODE, O_WRONLY);
            _exit(fd >= 0 && close(fd) == 0 ? 0 : 1);
        }
        close(busy_in[1]);
        close(go[0]);
        char c;
        const bool entered = read(busy_in[0], &c, 1) == 1;
        close(busy_in[0]);
        usleep(static_cast<useconds_t>(200 * i));
        kill(busy, SIGKILL);
        if (reaped_first)
            waitpid(busy, nullptr, 0);
        // Without the byte the other child ends at once, failing.
        if (entered)
            (void)!write(go[1], "g", 1);
        close(go[1]);

        int st = -1;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(user, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                kill(user, SIGKILL);
                waitpid(user, &st, 0);
                break;
            }
            usleep(10000);
        }
        if (!reaped_first)
            waitpid(busy, nullptr, 0);
        ASSERT_TRUE(entered) << "the process to kill never reached the board";
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "the board stayed locked after a process was killed on it (status " << st << ")";
    }
    EXPECT_EQ(fb_open_count(NODE), 0);
}

// A process started by exec on the board: the test below in a new image.
TEST(FakeBoardAfterExec, KeepsTheDescriptorsTheExecKept)
{
    const char *kept = std::getenv("FAKEBOARD_TEST_KEPT_FD");
    if (!kept)
        GTEST_SKIP() << "run by the test that execs it";
    int fd = std::atoi(kept);
    EXPECT_EQ(write(fd, "after", 5), 5);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(major(st.st_rdev), 247u);
}

TEST_F(FakeBoard, DescriptorsThatSurviveAnExecStayEmulatedTheOthersClose)
{
    fb_corelamp_node("/dev/corelamp", 0);
    ASSERT_EQ(fb_module_load(), 0);
    fb_node(NODE, FB_RW);
    int kept = open("/dev/corelamp", O_WRONLY);
    int gone = open(NODE, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    ASSERT_GE(gone, 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string fd = std::to_string(kept);
        setenv("FAKEBOARD_TEST_KEPT_FD", fd.c_str(), 1);
        // This program as it was started (under valgrind, not valgrind).
        execl(program_invocation_name, program_invocation_name, "--gtest_brief=1",
              "--gtest_filter=FakeBoardAfterExec.*", static_cast<char *>(nullptr));
        _exit(errno == ENOEXEC ? 126 : 127);
    }
    close(kept);
    close(gone);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
        GTEST_SKIP() << "this build's programs do not run by exec here (an emulator without binfmt)";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // 0x61, 'a', mirrored: the new image wrote through the kept file.
    EXPECT_EQ(fb_gpio(0x244), 0x86u);
    EXPECT_EQ(fb_open_count("/dev/corelamp"), 0);
    EXPECT_EQ(fb_open_count(NODE), 0);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE, FB_CLOSE}));
}

} // namespace
