// A node's descriptors beyond read and write, as a kernel has them:
// duplicated, closed in ranges, waited on, their status and position.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "board_test.h"

namespace {

using namespace board_test;

// ---- duplicates

TEST_F(FakeBoard, EveryDuplicateReachesTheOneOpenFileUntilItsLastDescriptorCloses)
{
    fb_node(NODE, FB_RW);
    int fd = open(NODE, O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<int> dups = {
        dup(fd), fcntl(fd, F_DUPFD, 100), fcntl(fd, F_DUPFD_CLOEXEC, 0),
        dup2(fd, 200), dup3(fd, 201, O_CLOEXEC),
    };
    for (int d : dups) {
        SCOPED_TRACE(d);
        ASSERT_GE(d, 0);
        EXPECT_EQ(write(d, "d", 1), 1);
        // The open file's mode, not that of a stand-in.
        char c;
        EXPECT_EQ(read(d, &c, 1), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(fcntl(d, F_GETFL) & O_ACCMODE, O_WRONLY);
    }
    EXPECT_GE(dups[1], 100);
    EXPECT_EQ(fcntl(dups[2], F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(fcntl(dups[3], F_GETFD), 0);
    EXPECT_EQ(fcntl(dups[4], F_GETFD), FD_CLOEXEC);
    // One open, one file, whichever descriptor goes first.
    EXPECT_EQ(close(fd), 0);
    for (int d : dups) {
        EXPECT_EQ(fb_open_count(NODE), 1);
        EXPECT_EQ(close(d), 0);
    }
    EXPECT_EQ(fb_open_count(NODE), 0);
    auto seen = ops(NODE);
    auto count = [&](fb_op op) { return std::count(seen.begin(), seen.end(), op); };
    EXPECT_EQ(count(FB_OPEN), 1);
    EXPECT_EQ(seen.front(), FB_OPEN);
    EXPECT_EQ(count(FB_WRITE), 5);
    EXPECT_EQ(count(FB_READ), 5);
    EXPECT_EQ(count(FB_CLOSE), 6);
}

TEST_F(FakeBoard, ADescriptorReplacedByDup2IsNoLongerTheNodes)
{
    fb_node(NODE, FB_RW);
    int fd = open(NODE, O_WRONLY);
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    ASSERT_EQ(dup2(p[1], fd), fd);
    EXPECT_EQ(write(fd, "pipe", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(read(p[0], buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "pipe");
    EXPECT_EQ(fb_open_count(NODE), 0);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE}));
    // The other way round, the pipe's number becomes the node's.
    int board = open(NODE, O_WRONLY);
    ASSERT_EQ(dup3(board, p[0], 0), p[0]);
    EXPECT_EQ(write(p[0], "n", 1), 1);
    EXPECT_EQ(ops(NODE).back(), FB_WRITE);
    // A duplicate past the descriptor table is refused, not left silent.
    EXPECT_EQ(dup2(board, 5000), -1);
    EXPECT_EQ(errno, EBADF);
    for (int d : {fd, p[0], p[1], board})
        close(d);
    EXPECT_EQ(fb_open_count(NODE), 0);
}

TEST_F(FakeBoard, CloseRangeAndClosefromCloseEmulatedDescriptors)
{
    fb_node(NODE, FB_RW);
    int a = open(NODE, O_WRONLY);
    int b = open(NODE, O_WRONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    int r = close_range(static_cast<unsigned>(a), static_cast<unsigned>(a), CLOSE_RANGE_CLOEXEC);
    if (r != 0 && errno == ENOSYS)
        GTEST_SKIP() << "no close_range here";
    ASSERT_EQ(r, 0);
    // Marked, not closed.
    EXPECT_EQ(fb_open_count(NODE), 2);
    EXPECT_EQ(close_range(static_cast<unsigned>(a), static_cast<unsigned>(a), 0), 0);
    EXPECT_EQ(fb_open_count(NODE), 1);
    EXPECT_EQ(fcntl(a, F_GETFD), -1);
    ASSERT_EQ(dup2(b, 900), 900);
    closefrom(900);
    EXPECT_EQ(fb_open_count(NODE), 1);
    EXPECT_EQ(write(b, "b", 1), 1);
    close(b);
    EXPECT_EQ(fb_open_count(NODE), 0);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_OPEN, FB_CLOSE, FB_CLOSE, FB_WRITE, FB_CLOSE}));
}

// ---- waits, status and position

TEST_F(FakeBoard, WaitsReportWhatTheDriverSaysIsReady)
{
    constexpr char SENSOR[] = "/dev/proximity";
    fb_node(SENSOR, FB_RW);
    fb_corelamp_node("/dev/corelamp", 0);
    fb_module_load();
    fb_device_node("/dev/charpanel", "charpanel", FB_RW);
    int sensor = open(SENSOR, O_RDWR);
    int lamp = open("/dev/corelamp", O_RDWR);
    int lcd = open("/dev/charpanel", O_RDWR);
    auto polled = [](int fd) {
        struct pollfd p = {fd, POLLIN | POLLOUT, 0};
        EXPECT_GE(poll(&p, 1, 0), 0);
        return p.revents;
    };
    auto selected = [](int fd) {
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        FD_SET(fd, &r);
        FD_SET(fd, &w);
        struct timeval none = {0, 0};
        EXPECT_GE(select(fd + 1, &r, &w, nullptr, &none), 0);
        return (FD_ISSET(fd, &r) ? POLLIN : 0) | (FD_ISSET(fd, &w) ? POLLOUT : 0);
    };
    // A plain node has nothing to read until it has a value.
    EXPECT_EQ(polled(sensor), POLLOUT);
    EXPECT_EQ(selected(sensor), POLLOUT);
    fb_set_value(SENSOR, "\x07\x00\x00\x00", 4);
    EXPECT_EQ(polled(sensor), POLLIN | POLLOUT);
    EXPECT_EQ(selected(sensor), POLLIN | POLLOUT);
    // Drivers without a poll of their own are always ready.
    EXPECT_EQ(polled(lamp), POLLIN | POLLOUT);
    EXPECT_EQ(polled(lcd), POLLIN | POLLOUT);
    // A descriptor whose node went in a reset only errs.
    fb_reset();
    EXPECT_EQ(polled(sensor), POLLERR);
    for (int fd : {sensor, lamp, lcd})
        close(fd);
}

TEST_F(FakeBoard, AWaitLastsUntilTheNodeIsReadyOrTheTimeIsUp)
{
    constexpr char SENSOR[] = "/dev/proximity";
    fb_node(SENSOR, FB_R);
    int fd = open(SENSOR, O_RDONLY);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd both[] = {{fd, POLLIN, 0}, {p[0], POLLIN, 0}};
    struct timespec brief = {0, 20 * 1000 * 1000};
    sigset_t none;
    sigemptyset(&none);
    // Nothing yet: the time runs out.
    EXPECT_EQ(poll(both, 2, 20), 0);
    EXPECT_EQ(ppoll(both, 2, &brief, &none), 0);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    EXPECT_EQ(pselect(fd + 1, &r, nullptr, nullptr, &brief, &none), 0);
    EXPECT_FALSE(FD_ISSET(fd, &r));
    // The other descriptor is still the kernel's.
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(poll(both, 2, -1), 1);
    EXPECT_EQ(both[0].revents, 0);
    EXPECT_EQ(both[1].revents, POLLIN);
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    // A value set elsewhere, here in another process, ends the wait.
    Child child([&](Child &ch) {
        ch.heard_back();
        fb_set_value(SENSOR, "\x01\x00\x00\x00", 4);
    });
    child.say('x');
    EXPECT_EQ(poll(both, 2, -1), 1);
    EXPECT_EQ(both[0].revents, POLLIN);
    FD_SET(fd, &r);
    EXPECT_EQ(select(fd + 1, &r, nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(FD_ISSET(fd, &r));
    // A scripted read answers at once, value or not.
    fb_reset();
    fb_node(SENSOR, FB_R);
    int again = open(SENSOR, O_RDONLY);
    fb_script(SENSOR, FB_READ, -1, EIO, nullptr, 0);
    struct pollfd one = {again, POLLIN, 0};
    EXPECT_EQ(poll(&one, 1, -1), 1);
    for (int d : {fd, again, p[0], p[1]})
        close(d);
}

TEST_F(FakeBoard, FstatShowsTheNodesCharacterDevice)
{
    fb_corelamp_node("/dev/corelamp", 3);
    fb_module_load();
    fb_node("/dev/segment", FB_RW);
    fb_node("/dev/togglebank", FB_R);
    int lamp = open("/dev/corelamp", O_WRONLY);
    int segment = open("/dev/segment", O_RDWR);
    int switches = open("/dev/togglebank", O_RDONLY);
    const int fds[] = {lamp, segment, switches};
    struct stat st[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(fstat(fds[i], &st[i]), 0);
    for (const struct stat &s : st)
        EXPECT_TRUE(S_ISCHR(s.st_mode));
    EXPECT_EQ(major(st[0].st_rdev), 247u);
    EXPECT_EQ(minor(st[0].st_rdev), 3u);
    EXPECT_EQ(st[1].st_mode & 0777, 0666u);
    EXPECT_EQ(st[2].st_mode & 0777, 0444u);
    // Nodes of other drivers are devices of their own.
    EXPECT_NE(st[1].st_rdev, st[2].st_rdev);
    EXPECT_NE(major(st[1].st_rdev), 247u);
    EXPECT_NE(st[1].st_ino, st[2].st_ino);
    for (int fd : fds)
        close(fd);
}

TEST_F(FakeBoard, LseekMovesTheOpenFilesPositionAsTheKernelsDefaultDoes)
{
    fb_node(NODE, FB_RW);
    int fd = open(NODE, O_RDWR);
    int twin = dup(fd);
    EXPECT_EQ(lseek(fd, 10, SEEK_SET), 10);
    EXPECT_EQ(lseek(fd, 5, SEEK_CUR), 15);
    EXPECT_EQ(lseek(twin, 0, SEEK_CUR), 15);  // one file, one position
    EXPECT_EQ(lseek(fd, 3, SEEK_END), 3);     // a device has size 0
    EXPECT_EQ(lseek(fd, -4, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lseek(fd, 0, SEEK_DATA), -1);
    EXPECT_EQ(errno, ENXIO) << "no data in a device of size 0";
    EXPECT_EQ(lseek(fd, 0, 5), -1);
    EXPECT_EQ(errno, EINVAL);
    close(twin);
    close(fd);
}

} // namespace
