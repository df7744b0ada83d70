// The emulated board's core: what it routes, what it hands to libc, and
// that scripted answers and the call log are exact; a left-out argument
// shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "board_test.h"

// The fortified entry points that _FORTIFY_SOURCE builds call.
extern "C" int __open_2(const char *, int);
// Calling these by name tests the fortified routes even when the test itself is built without that
// macro. They take no mode argument, so they suit opens that create nothing.
extern "C" int __openat_2(int, const char *, int);
// The last argument is the size of the destination buffer, which libc's own version compares with
// the count before it reads.
extern "C" ssize_t __read_chk(int, void *, size_t, size_t);

namespace {

using namespace board_test;

TEST_F(FakeBoard, OtherPathsAndDescriptorsGoToLibc)
{
    // Checked first because the calls below would give the same answers with no interposition at
    // all; this proves that they really passed through the board on their way to libc.
    ASSERT_TRUE(fb_interposing());
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(close(fd), 0);
    // Closing the same number again must fail, which shows that the first close reached the
    // kernel's descriptor.
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(open("/nonexistent/file", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FakeBoard, UndeclaredBoardNodeIsMissingAndUnreadableOneRefused)
{
    EXPECT_EQ(open("/dev/buzzer", O_WRONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    // Declared as readable only: opens that ask for writing now fail with EACCES, where the
    // undeclared node above gave ENOENT.
    fb_node("/dev/togglebank", FB_R);
    EXPECT_EQ(open("/dev/togglebank", O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(open("/dev/togglebank", O_RDWR), -1);
    EXPECT_EQ(errno, EACCES);
    int fd = open("/dev/togglebank", O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(FakeBoard, EveryOpenVariantIsRouted)
{
    fb_node(NODE, FB_RW);
    std::vector<int> fds = {
        open(NODE, O_RDWR), open64(NODE, O_RDWR), openat(AT_FDCWD, NODE, O_RDWR),
        openat64(AT_FDCWD, NODE, O_RDWR | O_CLOEXEC),
    };
    // The two fortified entry points bring the number of open variants to six, which the open
    // count below relies on.
    fds.push_back(__open_2(NODE, O_RDWR));
    fds.push_back(__openat_2(AT_FDCWD, NODE, O_RDWR));
    for (int fd : fds)
        EXPECT_GE(fd, 0);
    EXPECT_EQ(fb_open_count(NODE), 6);
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(fb_open_count(NODE), 0);
    auto ev = events(NODE);
    // Six opens followed by six closes. Index 3 is therefore the openat64 call, whose flags are
    // logged whole, O_CLOEXEC included.
    ASSERT_EQ(ev.size(), 12u);
    EXPECT_EQ(ev[3].flags, O_RDWR | O_CLOEXEC);
}

TEST_F(FakeBoard, ScriptedAnswersComeInOrderThenTheDefault)
{
    fb_node(NODE, FB_RW);
    // A script entry gives the operation, its result, its errno and the bytes to deliver. Entries
    // queue up per operation: the open takes this one while both write entries wait for the
    // writes. Once a queue is empty the node answers by itself, as the second open and the third
    // write show.
    fb_script(NODE, FB_OPEN, -1, EBUSY, nullptr, 0);
    fb_script(NODE, FB_WRITE, 2, 0, nullptr, 0);
    fb_script(NODE, FB_WRITE, -1, EIO, nullptr, 0);
    EXPECT_EQ(open(NODE, O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    int fd = open(NODE, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "abcd", 4), 2);
    EXPECT_EQ(write(fd, "abcd", 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(write(fd, "wxyz", 4), 4);
    close(fd);

    uint8_t shown[8];
    // The node shows the last accepted write, \"wxyz\"; the two bytes taken by the scripted short
    // write are not kept in front of it.
    ASSERT_EQ(fb_shown(NODE, shown, sizeof(shown)), 4u);
    EXPECT_EQ(std::memcmp(shown, "wxyz", 4), 0);
    auto ev = events(NODE);
    // Failed open, open, short write, failed write, full write, close: a call that failed is
    // logged like the others.
    ASSERT_EQ(ev.size(), 6u);
    // The log holds all four bytes the caller offered although the answer was 2, so a test can see
    // what a program tried to write.
    EXPECT_EQ(bytes(ev[2]), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(ev[2].result, 2);
    // Starts at 1 to compare each call with the one before it. Equal times are accepted, since two
    // calls can fall within one tick of the clock.
    for (size_t i = 1; i < ev.size(); i++)
        EXPECT_LE(ev[i - 1].t_ns, ev[i].t_ns);
}

TEST_F(FakeBoard, ReadsDeliverTheValueOrScriptedBytesAndFortifiedReadsToo)
{
    fb_node("/dev/proximity", FB_R);
    // 258 is 0x0102, stored as the bytes 02 01 00 00, so a swapped byte order would show.
    fb_set_value("/dev/proximity", testkit::le32(258).data(), 4);
    const uint8_t two[] = {7, 0};
    fb_script("/dev/proximity", FB_READ, 2, 0, two, sizeof(two));
    fb_script("/dev/proximity", FB_READ, -1, EIO, nullptr, 0);
    int fd = open("/dev/proximity", O_RDONLY);
    // All bits set, so that bytes a short read leaves alone stay visible: the two scripted bytes
    // 07 00 replace the low half and give 0xFFFF0007.
    int32_t v = -1;
    EXPECT_EQ(read(fd, &v, 4), 2);
    EXPECT_EQ(v, static_cast<int32_t>(0xFFFF0007));
    EXPECT_EQ(read(fd, &v, 4), -1);
    EXPECT_EQ(errno, EIO);
    // Both scripted reads are used up, so the node's value arrives whole; the earlier two-byte
    // read took nothing away from it.
    EXPECT_EQ(__read_chk(fd, &v, 4, sizeof(v)), 4);
    EXPECT_EQ(v, 258);
    // The descriptor was opened for reading, so the refusal is EBADF, which concerns the
    // descriptor, and not the EACCES of a refused open.
    EXPECT_EQ(write(fd, &v, 4), -1);
    EXPECT_EQ(errno, EBADF);
    // A page that is mapped but may not be touched. The board has to notice that it can't store
    // there and answer EFAULT; a plain copy would end the test with SIGSEGV.
    void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_EQ(read(fd, none, 4), -1);
    EXPECT_EQ(errno, EFAULT);
    munmap(none, 4096);
    close(fd);
    auto ev = events("/dev/proximity");
    // Index 3 is the fortified read, after the open and the two scripted reads. For a read the log
    // holds the bytes delivered.
    EXPECT_EQ(bytes(ev[3]), testkit::le32(258));
}

TEST_F(FakeBoard, IoctlArgumentMemoryIsRecordedAsTheDriverReadsIt)
{
    fb_node("/dev/charpanel", FB_RW);
    int fd = open("/dev/charpanel", O_RDWR);
    uint32_t word = 0x11223344;
    const uint8_t stored[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    uint8_t out[12] = {};
    // An _IOW request carries a direction and a size, so the board knows to read four bytes at the
    // argument. They are logged in memory order, 44 33 22 11.
    EXPECT_EQ(ioctl(fd, _IOW('x', 1, uint32_t), &word), 0);
    fb_script("/dev/charpanel", FB_IOCTL, 0, 0, stored, sizeof(stored));
    // For an _IOR request the bytes go the other way: the ten scripted ones are stored at out, and
    // the log shows those ten.
    EXPECT_EQ(ioctl(fd, _IOR('x', 2, uint8_t[10]), out), 0);
    // This number has no size or direction in it, so the argument is logged as a bare value and no
    // memory is read for it.
    EXPECT_EQ(ioctl(fd, 0x4D00, 0), 0);
    // Some drivers read memory although their request number has no size. With the size set to 2,
    // the next call logs 44 33, the first two bytes of word.
    fb_set_ioctl_size("/dev/charpanel", 2);
    EXPECT_EQ(ioctl(fd, 0x4D01, &word), 0);
    fb_set_ioctl_size("/dev/charpanel", -1);
    // As in a kernel: bytes the driver does not read are not fetched.
    EXPECT_EQ(ioctl(fd, _IOW('x', 3, uint32_t), nullptr), 0);
    // A driver storing through a bad argument faults; it does not crash.
    fb_script("/dev/charpanel", FB_IOCTL, 0, 0, stored, sizeof(stored));
    EXPECT_EQ(ioctl(fd, _IOR('x', 4, uint32_t), 0), -1);
    EXPECT_EQ(errno, EFAULT);
    close(fd);
    EXPECT_EQ(std::memcmp(out, stored, 10), 0);
    // out is two bytes longer than the scripted answer; a store past the tenth byte would show
    // here.
    EXPECT_EQ(out[10], 0);

    auto ev = events("/dev/charpanel");
    // An open, six ioctls and a close. The call with the null argument is index 5, and the one
    // that faulted is logged too.
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(bytes(ev[1]), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(bytes(ev[2]).size(), 10u);
    EXPECT_EQ(ev[3].request, 0x4D00u);
    EXPECT_EQ(ev[3].arg, 0u);
    EXPECT_EQ(bytes(ev[4]), (std::vector<uint8_t>{0x44, 0x33}));
    EXPECT_EQ(ev[5].len, 0u) << "nothing could be read there";
}

TEST_F(FakeBoard, ScriptedAnswersStandInForTheCorelampModuleToo)
{
    constexpr char LAMP[] = "/dev/corelamp";
    // The second argument is the node's minor number. The module is loaded separately, and both
    // are in place before the open.
    ASSERT_EQ(fb_corelamp_node(LAMP, 0), 0);
    ASSERT_EQ(fb_module_load(), 0);
    fb_script(LAMP, FB_WRITE, -1, EIO, nullptr, 0);
    fb_script(LAMP, FB_WRITE, 0, 0, nullptr, 0);
    fb_script(LAMP, FB_CLOSE, -1, EINTR, nullptr, 0);
    int fd = open(LAMP, O_WRONLY);
    ASSERT_GE(fd, 0);
    uint8_t b = 0x01;
    // A scripted failure never reaches the module; a scripted count of
    // 0 hands it no byte.
    EXPECT_EQ(write(fd, &b, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(write(fd, &b, 1), 0);
    // The register is the evidence: still 0 after one scripted failure and one scripted count of
    // 0, so no byte has reached the module yet.
    EXPECT_EQ(fb_gpio(0x244), 0u);
    EXPECT_EQ(write(fd, &b, 1), 1);
    // With the scripts used up, the byte gets through. The module mirrors the bit order, so 0x01
    // appears as 0x80.
    EXPECT_EQ(fb_gpio(0x244), 0x80u);
    EXPECT_EQ(close(fd), -1);
    // The module let go of the node all the same.
    EXPECT_EQ(fb_module_unload(), 0);
    auto ev = events(LAMP);
    // Open, three writes, close. The log notes calls answered by a script as well, with the byte
    // offered and the errno given.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(bytes(ev[1]), std::vector<uint8_t>{0x01});
    EXPECT_EQ(ev[1].err, EIO);
}

TEST_F(FakeBoard, NodesNameTheirDriver)
{
    // The board's own functions return a negative errno directly and are compared that way, unlike
    // the emulated libc calls, which return -1 and set errno.
    EXPECT_EQ(fb_device_node("/dev/segment", "plain", FB_RW), 0);
    EXPECT_EQ(fb_device_node("/dev/buzzer", "nonesuch", FB_RW), -ENODEV);
    EXPECT_EQ(fb_device_node("/dev/buzzer", nullptr, FB_RW), -ENODEV);
    // A refused declaration leaves no half-made node behind: the path is still missing.
    EXPECT_EQ(open("/dev/buzzer", O_WRONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    fb_corelamp_node("/dev/corelamp", 0);
    // A plain node's value is no business of another driver's node.
    EXPECT_EQ(fb_set_value("/dev/corelamp", "x", 1), -ENODEV);
    EXPECT_EQ(fb_set_value("/dev/segment", "x", 1), 0);
    // An undeclared path gives -ENOENT, a node that belongs to another driver -ENODEV.
    EXPECT_EQ(fb_set_value("/dev/pixelgrid", "x", 1), -ENOENT);
}

TEST_F(FakeBoard, ScriptedCloseFailureStillReleasesTheDescriptor)
{
    fb_node(NODE, FB_RW);
    fb_script(NODE, FB_CLOSE, -1, EIO, nullptr, 0);
    int fd = open(NODE, O_RDWR);
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fb_open_count(NODE), 0);
    // The number is no longer a descriptor, though close() returned -1. As on Linux, a program
    // must not close it again after such a failure, since another open may already have the
    // number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(FakeBoard, DescriptorsAreRealAndLowestFirst)
{
    fb_node(NODE, FB_RW);
    int a = open(NODE, O_RDWR);
    // Opened between two board nodes: emulated and ordinary files draw their numbers from the same
    // table, so they can't collide.
    int b = open("/dev/null", O_RDONLY);
    int c = open(NODE, O_RDWR);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    close(a);
    int d = open(NODE, O_RDWR);
    // The kernel hands out the lowest free number, and a was the lowest when it was first opened.
    EXPECT_EQ(d, a);
    close(b);
    close(c);
    close(d);
}

TEST_F(FakeBoard, ConcurrentCallersAreAllLogged)
{
    fb_node(NODE, FB_RW);
    // 8 threads times 200 rounds of three calls make 4800 events. The log must have room for them
    // all, or the count below can't match.
    constexpr int THREADS = 8, CALLS = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([] {
            for (int i = 0; i < CALLS; i++) {
                int fd = open(NODE, O_WRONLY);
                write(fd, "z", 1);
                close(fd);
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(events(NODE).size(), size_t(THREADS * CALLS * 3));
    EXPECT_EQ(fb_open_count(NODE), 0);
}

// A program may run for days: the log keeps the newest calls, their
// bytes exact, and says how many it dropped instead of printing a word.
TEST_F(FakeBoard, TheCallLogKeepsTheNewestCallsOfALongRunWithoutAWord)
{
    constexpr char OTHER[] = "/dev/segment";
    const struct {
        const char *name;
        size_t size, writes;
    } cases[] = {
        {"more calls than the log holds", 4, 3 * FB_LOG_CALLS + 5},
        {"more bytes than the log holds", 1000, 3 * FB_LOG_BYTES / 1000},
        {"calls larger than one call's share", FB_EVENT_BYTES + 1000, 40},
    };
    // Byte j of write i is i * 7 + j modulo 256, so write 3 starts 21, 22, 23. Neighbouring writes
    // differ at every position, which exposes a copy that is shifted or taken from the wrong call.
    auto pattern = [](size_t i, size_t size) {
        std::vector<uint8_t> b(size);
        for (size_t j = 0; j < size; j++)
            b[j] = uint8_t(i * 7 + j);
        return b;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fb_reset();
        fb_node(NODE, FB_RW);
        fb_node(OTHER, FB_RW);
        // Two calls that are older than all the writes below, so they should be the first to go
        // when the log fills up.
        int other = open(OTHER, O_WRONLY);
        close(other);

        FILE *err = tmpfile();
        ASSERT_NE(err, nullptr);
        // What stderr still buffers is written out before descriptor 2 is turned to the temporary
        // file; otherwise it would land there and look like output of the board.
        std::fflush(stderr);
        int saved = dup(2);
        dup2(fileno(err), 2);
        int fd = open(NODE, O_WRONLY);
        for (size_t i = 0; i < c.writes; i++) {
            std::vector<uint8_t> b = pattern(i, c.size);
            ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(c.size));
        }
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::fseek(err, 0, SEEK_END);
        // The position at the end of the file is its size, so 0 means that nothing was written.
        EXPECT_EQ(std::ftell(err), 0) << "the board wrote on standard error";
        std::fclose(err);

        std::vector<fb_event> ev = events(NODE);
        // A call larger than one call's share is logged with its first FB_EVENT_BYTES bytes.
        size_t kept_bytes = std::min<size_t>(c.size, FB_EVENT_BYTES);
        ASSERT_FALSE(ev.empty());
        EXPECT_LE(ev.size(), size_t(FB_LOG_CALLS));
        EXPECT_LE(ev.size() * kept_bytes, size_t(FB_LOG_BYTES));
        // Only a call's worth of the log's room goes unused at its wrap.
        EXPECT_GE(ev.size(), std::min<size_t>(FB_LOG_CALLS - 2,
                                              FB_LOG_BYTES / kept_bytes - 1));
        // Dropped and kept calls add up to the writes plus the open. The descriptor is still open
        // here, so no close is counted.
        EXPECT_EQ(fb_dropped(NODE) + ev.size(), c.writes + 1);
        // The newest calls, each exactly as made: the last write last.
        for (size_t k = 0; k < ev.size(); k++) {
            // The kept events are the tail of the run: with 100 writes and 10 kept, k = 0 is write
            // 90. This holds because the open, being older, has been dropped.
            size_t i = c.writes - ev.size() + k;
            const fb_event &e = ev[k];
            ASSERT_EQ(e.op, FB_WRITE) << "call " << i;
            // The full size is remembered even where the bytes were cut, so a reader can tell that
            // they are incomplete.
            EXPECT_EQ(e.count, c.size);
            EXPECT_EQ(e.result, long(c.size));
            std::vector<uint8_t> want = pattern(i, c.size);
            want.resize(kept_bytes);
            ASSERT_EQ(bytes(e), want) << "write " << i;
        }
        // Another node's old call went too, and it says so.
        EXPECT_TRUE(events(OTHER).empty());
        // The open and the close of the other node.
        EXPECT_EQ(fb_dropped(OTHER), 2u);
        close(fd);
        EXPECT_EQ(ops(NODE).back(), FB_CLOSE);
    }
}

TEST_F(FakeBoard, ResetForgetsTheWorldButLeftDescriptorsStayClosable)
{
    fb_node(NODE, FB_RW);
    int fd = open(NODE, O_RDWR);
    fb_reset();
    EXPECT_EQ(events(NODE).size(), 0u);
    // The descriptor is still a real one, but the node behind it is gone, so it can be closed and
    // not used.
    EXPECT_EQ(write(fd, "x", 1), -1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(open(NODE, O_RDWR), -1);
}

// ---- arguments that cannot hide

// Right after a call the board takes over, as a bridge would do it.
__attribute__((noinline)) int ioctl_without_its_argument(const char *path)
{
    int fd = open(path, O_RDWR);
    // The third argument is left out on purpose. The board still takes one, and finds what the
    // open just before left in that register; a call in between could change it.
    ioctl(fd, 0x5301);
    return fd;
}

TEST_F(FakeBoard, ALeftOutIoctlArgumentArrivesAsThePoisonNotAsALuckyZero)
{
#if !defined(__x86_64__) && !defined(__arm__)
    GTEST_SKIP() << "arguments travel on the stack here: no argument register to poison";
#endif
    fb_node(NODE, FB_RW);
    int fd = ioctl_without_its_argument(NODE);
    ASSERT_GE(fd, 0);
    close(fd);
    auto ev = events(NODE);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1].op, FB_IOCTL);
    // A known mark instead of chance contents: a left-out argument that happened to be 0 would
    // look like a proper call.
    EXPECT_EQ(ev[1].arg, FB_POISON);
}

} // namespace
