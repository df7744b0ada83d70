// The emulated board itself: what it routes, what it hands to libc, and
// that scripted answers and the call log are exact; one board for every
// process on it, descriptors duplicated and waited on as a kernel has
// them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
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
#include <thread>
#include <vector>

#include "testkit.h"

// The fortified entry points that _FORTIFY_SOURCE builds call.
extern "C" int __open_2(const char *, int);
extern "C" int __openat_2(int, const char *, int);
extern "C" ssize_t __read_chk(int, void *, size_t, size_t);

namespace {

using testkit::bytes;
using testkit::events;
using testkit::ops;
using Ops = std::vector<fb_op>;

constexpr char NODE[] = "/dev/buzzer";

// A child process and a pipe each way, so that each side waits for the
// other's step; the child ends with _exit, closing nothing itself.
class Child {
public:
    template <typename F> explicit Child(F body)
    {
        if (pipe(up_) != 0 || pipe(down_) != 0)
            std::abort();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            std::abort();
        if (pid_ == 0) {
            close(up_[0]);
            close(down_[1]);
            body(*this);
            _exit(0);
        }
        close(up_[1]);
        close(down_[0]);
    }
    ~Child() { wait(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // In the child: tell the parent, then wait for its answer.
    void tell(char c) { (void)!::write(up_[1], &c, 1); }
    char answer()
    {
        char c = 0;
        (void)!::read(down_[0], &c, 1);
        return c;
    }
    // In the parent.
    char heard()
    {
        char c = 0;
        (void)!::read(up_[0], &c, 1);
        return c;
    }
    void say(char c) { (void)!::write(down_[1], &c, 1); }
    int wait()
    {
        if (pid_ > 0) {
            // A child still waiting for an answer gets none and ends.
            close(down_[1]);
            waitpid(pid_, &status_, 0);
            close(up_[0]);
            pid_ = 0;
        }
        return status_;
    }

private:
    int up_[2], down_[2];
    pid_t pid_ = 0;
    int status_ = -1;
};

class FakeBoard : public ::testing::Test {
protected:
    testkit::World world;
};

TEST_F(FakeBoard, OtherPathsAndDescriptorsGoToLibc)
{
    ASSERT_TRUE(fb_interposing());
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(open("/nonexistent/file", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FakeBoard, UndeclaredBoardNodeIsMissingAndUnreadableOneRefused)
{
    EXPECT_EQ(open("/dev/buzzer", O_WRONLY), -1);
    EXPECT_EQ(errno, ENOENT);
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
    fds.push_back(__open_2(NODE, O_RDWR));
    fds.push_back(__openat_2(AT_FDCWD, NODE, O_RDWR));
    for (int fd : fds)
        EXPECT_GE(fd, 0);
    EXPECT_EQ(fb_open_count(NODE), 6);
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(fb_open_count(NODE), 0);
    auto ev = events(NODE);
    ASSERT_EQ(ev.size(), 12u);
    EXPECT_EQ(ev[3].flags, O_RDWR | O_CLOEXEC);
}

TEST_F(FakeBoard, ScriptedAnswersComeInOrderThenTheDefault)
{
    fb_node(NODE, FB_RW);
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
    ASSERT_EQ(fb_shown(NODE, shown, sizeof(shown)), 4u);
    EXPECT_EQ(std::memcmp(shown, "wxyz", 4), 0);
    auto ev = events(NODE);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(bytes(ev[2]), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(ev[2].result, 2);
    for (size_t i = 1; i < ev.size(); i++)
        EXPECT_LE(ev[i - 1].t_ns, ev[i].t_ns);
}

TEST_F(FakeBoard, ReadsDeliverTheValueOrScriptedBytesAndFortifiedReadsToo)
{
    fb_node("/dev/proximity", FB_R);
    fb_set_value("/dev/proximity", testkit::le32(258).data(), 4);
    const uint8_t two[] = {7, 0};
    fb_script("/dev/proximity", FB_READ, 2, 0, two, sizeof(two));
    fb_script("/dev/proximity", FB_READ, -1, EIO, nullptr, 0);
    int fd = open("/dev/proximity", O_RDONLY);
    int32_t v = -1;
    EXPECT_EQ(read(fd, &v, 4), 2);
    EXPECT_EQ(v, static_cast<int32_t>(0xFFFF0007));
    EXPECT_EQ(read(fd, &v, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(__read_chk(fd, &v, 4, sizeof(v)), 4);
    EXPECT_EQ(v, 258);
    EXPECT_EQ(write(fd, &v, 4), -1);
    EXPECT_EQ(errno, EBADF);
    void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_EQ(read(fd, none, 4), -1);
    EXPECT_EQ(errno, EFAULT);
    munmap(none, 4096);
    close(fd);
    auto ev = events("/dev/proximity");
    EXPECT_EQ(bytes(ev[3]), testkit::le32(258));
}

TEST_F(FakeBoard, IoctlArgumentMemoryIsRecordedAsTheDriverReadsIt)
{
    fb_node("/dev/charpanel", FB_RW);
    int fd = open("/dev/charpanel", O_RDWR);
    uint32_t word = 0x11223344;
    const uint8_t stored[] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    uint8_t out[12] = {};
    EXPECT_EQ(ioctl(fd, _IOW('x', 1, uint32_t), &word), 0);
    fb_script("/dev/charpanel", FB_IOCTL, 0, 0, stored, sizeof(stored));
    EXPECT_EQ(ioctl(fd, _IOR('x', 2, uint8_t[10]), out), 0);
    EXPECT_EQ(ioctl(fd, 0x4D00, 0), 0);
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
    EXPECT_EQ(out[10], 0);

    auto ev = events("/dev/charpanel");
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
    EXPECT_EQ(fb_gpio(0x244), 0u);
    EXPECT_EQ(write(fd, &b, 1), 1);
    EXPECT_EQ(fb_gpio(0x244), 0x80u);
    EXPECT_EQ(close(fd), -1);
    // The module let go of the node all the same.
    EXPECT_EQ(fb_module_unload(), 0);
    auto ev = events(LAMP);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(bytes(ev[1]), std::vector<uint8_t>{0x01});
    EXPECT_EQ(ev[1].err, EIO);
}

TEST_F(FakeBoard, NodesNameTheirDriver)
{
    EXPECT_EQ(fb_device_node("/dev/segment", "plain", FB_RW), 0);
    EXPECT_EQ(fb_device_node("/dev/buzzer", "nonesuch", FB_RW), -ENODEV);
    EXPECT_EQ(fb_device_node("/dev/buzzer", nullptr, FB_RW), -ENODEV);
    EXPECT_EQ(open("/dev/buzzer", O_WRONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    fb_corelamp_node("/dev/corelamp", 0);
    // A plain node's value is no business of another driver's node.
    EXPECT_EQ(fb_set_value("/dev/corelamp", "x", 1), -ENODEV);
    EXPECT_EQ(fb_set_value("/dev/segment", "x", 1), 0);
    EXPECT_EQ(fb_set_value("/dev/pixelgrid", "x", 1), -ENOENT);
}

// The emulated character LCD, driven as its driver's callers drive it.
class CharPanel : public FakeBoard {
protected:
    static constexpr char LCD[] = "/dev/charpanel";
    static constexpr unsigned long DISPLAY = 0x4004BC02, HOME = 0x4004BC05,
                                   CLEAR = 0x4004BC06, POS = 0x4004BC07,
                                   WRITE_BYTE = 0x4004BC08;
    int fd = -1;
    uint8_t block[28] = {};

    void SetUp() override
    {
        ASSERT_EQ(fb_device_node(LCD, "charpanel", FB_W), 0);
        fd = open(LCD, O_WRONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    int command(unsigned long request) { return ioctl(fd, request, block); }
    int position(uint8_t p)
    {
        block[9] = p;
        return command(POS);
    }
    void put(const char *text)
    {
        for (; *text; text++) {
            block[12] = static_cast<uint8_t>(*text);
            ASSERT_EQ(command(WRITE_BYTE), 0);
        }
    }
    fb_charpanel panel()
    {
        fb_charpanel p;
        EXPECT_EQ(fb_charpanel_get(LCD, &p), 0);
        return p;
    }
    std::string line(int i, size_t cells = FB_CHARPANEL_SHOWN)
    {
        fb_charpanel p = panel();
        return std::string(p.line[i], p.line[i] + cells);
    }
};

TEST_F(CharPanel, StartsBlankWithTheDisplayOnAndReadsTheWholeBlock)
{
    fb_charpanel p = panel();
    EXPECT_EQ(line(0), std::string(16, ' '));
    EXPECT_EQ(line(1), std::string(16, ' '));
    EXPECT_EQ(p.cursor, 0u);
    EXPECT_EQ((std::vector<int>{p.display, p.cursor_on, p.blink}), (std::vector<int>{1, 0, 0}));

    block[2] = 0, block[3] = 1, block[4] = 1, block[27] = 0x5A;
    EXPECT_EQ(command(DISPLAY), 0);
    p = panel();
    EXPECT_EQ((std::vector<int>{p.display, p.cursor_on, p.blink}), (std::vector<int>{0, 1, 1}));
    auto ev = events(LCD);
    ASSERT_EQ(ev.size(), 2u);
    // The request says four bytes; the driver reads all 28.
    EXPECT_EQ(bytes(ev[1]), std::vector<uint8_t>(block, block + 28));
    EXPECT_EQ(ioctl(fd, DISPLAY, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(CharPanel, TextLandsAtTheCursorAndMovesIt)
{
    EXPECT_EQ(write(fd, "HELLO", 5), 5);
    EXPECT_EQ(position(40), 0);
    put("WORLD");
    EXPECT_EQ(line(0), "HELLO           ");
    EXPECT_EQ(line(1), "WORLD           ");
    EXPECT_EQ(panel().cursor, 45u);
    EXPECT_EQ(position(2), 0);
    put("xy");
    EXPECT_EQ(line(0), "HExyO           ");
    EXPECT_EQ(command(HOME), 0);
    EXPECT_EQ(panel().cursor, 0u);
    EXPECT_EQ(write(fd, "J", 1), 1);
    EXPECT_EQ(line(0), "JExyO           ");
    EXPECT_EQ(line(1), "WORLD           ");
    EXPECT_EQ(command(CLEAR), 0);
    EXPECT_EQ(line(0), std::string(16, ' '));
    EXPECT_EQ(line(1), std::string(16, ' '));
    EXPECT_EQ(panel().cursor, 0u);
}

TEST_F(CharPanel, PastALinesFortiethCellTextGoesOnToTheNextLine)
{
    // 20 bytes from column 30: ten unshown cells, then line 2's first ten.
    EXPECT_EQ(position(30), 0);
    EXPECT_EQ(write(fd, "0123456789ABCDEFGHIJ", 20), 20);
    EXPECT_EQ(line(0, 40).substr(30), "0123456789");
    EXPECT_EQ(line(0), std::string(16, ' '));
    EXPECT_EQ(line(1), "ABCDEFGHIJ      ");
    // And past line 2's last cell, back to line 1's first.
    EXPECT_EQ(position(79), 0);
    put("yz");
    EXPECT_EQ(line(1, 40).back(), 'y');
    EXPECT_EQ(line(0)[0], 'z');
    EXPECT_EQ(panel().cursor, 1u);
}

TEST_F(CharPanel, RefusesPositionsBeyondTheLinesAndUnknownCommands)
{
    EXPECT_EQ(position(5), 0);
    for (uint8_t p : {80, 255}) {
        EXPECT_EQ(position(p), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ioctl(fd, 0x4004BC01, block), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(panel().cursor, 5u);
    char c;
    int rfd = open(LCD, O_RDONLY);
    EXPECT_EQ(rfd, -1);  // a write-only node
    EXPECT_EQ(errno, EACCES);
    fb_reset();
    fb_device_node(LCD, "charpanel", FB_RW);
    rfd = open(LCD, O_RDWR);
    EXPECT_EQ(read(rfd, &c, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    close(rfd);
    fb_charpanel p;
    EXPECT_EQ(fb_charpanel_get("/dev/segment", &p), -ENOENT);
    fb_node("/dev/segment", FB_RW);
    EXPECT_EQ(fb_charpanel_get("/dev/segment", &p), -ENODEV);
}

TEST_F(CharPanel, ScriptedAnswersStandInForTheDriver)
{
    fb_script(LCD, FB_IOCTL, -1, EIO, nullptr, 0);
    fb_script(LCD, FB_WRITE, 2, 0, nullptr, 0);
    EXPECT_EQ(position(40), -1);
    EXPECT_EQ(errno, EIO);
    // The driver takes just the answered count of bytes.
    EXPECT_EQ(write(fd, "HELLO", 5), 2);
    EXPECT_EQ(line(0), "HE              ");
    EXPECT_EQ(line(1), std::string(16, ' '));
    EXPECT_EQ(bytes(events(LCD)[2]), (std::vector<uint8_t>{'H', 'E', 'L', 'L', 'O'}));
}

// The emulated compass sensor, driven as the compass bridge drives it.
class Compass : public FakeBoard {
protected:
    static constexpr char NODE[] = "/dev/magsense_sensor";
    static constexpr unsigned long CALIBRATE = 0x4D00, APPLY_CAL = 0x4D01,
                                   GET_CAL = 0x800A4D02, GET_HEADING = 0x80024D03;
    using Words = std::vector<uint16_t>;
    int fd = -1;

    void SetUp() override
    {
        ASSERT_EQ(fb_device_node(NODE, "magsense", FB_RW), 0);
        fd = open(NODE, O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    fb_magsense sensor()
    {
        fb_magsense m;
        EXPECT_EQ(fb_magsense_get(NODE, &m), 0);
        return m;
    }
    static Words words(const uint16_t (&w)[FB_MAGSENSE_WORDS]) { return Words(w, w + 5); }
    Words fetched()
    {
        uint16_t w[FB_MAGSENSE_WORDS] = {};
        EXPECT_EQ(ioctl(fd, GET_CAL, w), 0);
        return words(w);
    }
};

TEST_F(Compass, CalibratingYieldsTheBoardsWordsWhichTheFetchDelivers)
{
    uint16_t w[FB_MAGSENSE_WORDS] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    EXPECT_EQ(ioctl(fd, GET_CAL, w), -1) << "nothing to fetch before a calibration";
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(words(w), Words(5, 0xAAAA));
    EXPECT_FALSE(sensor().calibrated);

    const uint16_t first[] = {0x0012, 0xFFEE, 0, 0x0100, 0x8000}, second[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(fb_magsense_set_calibration(NODE, first), 0);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    ASSERT_EQ(fb_magsense_set_calibration(NODE, second), 0);
    EXPECT_EQ(fetched(), words(first)) << "until the next calibration";
    EXPECT_EQ(fetched(), words(first));
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    EXPECT_EQ(fetched(), words(second));
    fb_magsense m = sensor();
    EXPECT_TRUE(m.calibrated);
    EXPECT_EQ(words(m.calibration), words(second));
    EXPECT_FALSE(m.applied) << "calibrating puts no words in use";

    auto ev = events(NODE);
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(bytes(ev.back()), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
    EXPECT_EQ(ioctl(fd, GET_CAL, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(Compass, WithAStepEachCalibrationYieldsWordsOfItsOwn)
{
    const uint16_t first[] = {0x0012, 0xFFFF, 0, 0x0100, 0x8000};
    ASSERT_EQ(fb_magsense_set_calibration(NODE, first), 0);
    ASSERT_EQ(fb_magsense_set_step(NODE, 2), 0);
    EXPECT_EQ(fb_magsense_set_step(NODE, 0x10000), -EINVAL);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    EXPECT_EQ(fetched(), words(first));
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    EXPECT_EQ(fetched(), (Words{0x0014, 0x0001, 2, 0x0102, 0x8002})) << "each word on by 2, modulo 2^16";
    fb_magsense m = sensor();
    EXPECT_EQ(m.step, 2u);
    EXPECT_EQ(m.calibrations, 2u);
    ASSERT_EQ(fb_magsense_set_step(NODE, 0), 0);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    EXPECT_EQ(fetched(), (Words{0x0016, 0x0003, 4, 0x0104, 0x8004})) << "no step: the same words again";
}

TEST_F(Compass, WordsWrittenAreInUseOnlyOnceApplied)
{
    EXPECT_EQ(ioctl(fd, APPLY_CAL, 0), -1) << "nothing written yet";
    EXPECT_EQ(errno, ENODATA);
    const uint8_t record[10] = {0x12, 0, 0xEE, 0xFF, 0, 0, 0, 1, 0, 0x80};
    EXPECT_EQ(write(fd, record, sizeof record), 10);
    EXPECT_FALSE(sensor().applied);
    EXPECT_EQ(ioctl(fd, APPLY_CAL, 0), 0);
    fb_magsense m = sensor();
    EXPECT_TRUE(m.applied);
    EXPECT_EQ(words(m.in_use), (Words{0x0012, 0xFFEE, 0, 0x0100, 0x8000}));

    // Anything but a whole record is refused and changes nothing.
    for (size_t n : {0, 9, 11, 20}) {
        SCOPED_TRACE(n);
        const uint8_t big[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(write(fd, big, n), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    const void *volatile unreadable = nullptr;
    EXPECT_EQ(write(fd, unreadable, 10), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(ioctl(fd, APPLY_CAL, 0), 0);
    EXPECT_EQ(words(sensor().in_use), (Words{0x0012, 0xFFEE, 0, 0x0100, 0x8000}));
}

TEST_F(Compass, HeadingIsStoredAsOneWordAtItsTarget)
{
    const struct { unsigned set; uint32_t target; } cases[] = {
        {0, 0u},
        {271, 0u},
        {0xFFFF, 0u},
        {0x1234, 0xAAAAAAAAu},  // the high half is not the driver's
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(fb_magsense_set_heading(NODE, c.set), 0);
        uint32_t target = c.target;
        EXPECT_EQ(ioctl(fd, GET_HEADING, &target), 0);
        EXPECT_EQ(target, (c.target & 0xFFFF0000u) | c.set);
        EXPECT_EQ(sensor().heading, c.set);
        EXPECT_EQ(bytes(events(NODE).back()),
                  (std::vector<uint8_t>{uint8_t(c.set), uint8_t(c.set >> 8)}));
    }
    EXPECT_EQ(fb_magsense_set_heading(NODE, 0x10000), -EINVAL);
    EXPECT_EQ(sensor().heading, 0x1234);
}

TEST_F(Compass, RefusesReadsAndUnknownCommandsAndOtherNodes)
{
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    for (unsigned long request : {0x4D04ul, 0x80024D02ul, 0x4004BC02ul}) {
        SCOPED_TRACE(request);
        uint16_t w[5] = {};
        EXPECT_EQ(ioctl(fd, request, w), -1);
        EXPECT_EQ(errno, ENOTTY);
    }
    fb_magsense m;
    const uint16_t w[FB_MAGSENSE_WORDS] = {};
    EXPECT_EQ(fb_magsense_get("/dev/charpanel", &m), -ENOENT);
    EXPECT_EQ(fb_magsense_set_heading("/dev/charpanel", 1), -ENOENT);
    fb_device_node("/dev/charpanel", "charpanel", FB_W);
    EXPECT_EQ(fb_magsense_get("/dev/charpanel", &m), -ENODEV);
    EXPECT_EQ(fb_magsense_set_heading("/dev/charpanel", 1), -ENODEV);
    EXPECT_EQ(fb_magsense_set_calibration("/dev/charpanel", w), -ENODEV);
}

TEST_F(FakeBoard, ScriptedCloseFailureStillReleasesTheDescriptor)
{
    fb_node(NODE, FB_RW);
    fb_script(NODE, FB_CLOSE, -1, EIO, nullptr, 0);
    int fd = open(NODE, O_RDWR);
    EXPECT_EQ(close(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fb_open_count(NODE), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(FakeBoard, DescriptorsAreRealAndLowestFirst)
{
    fb_node(NODE, FB_RW);
    int a = open(NODE, O_RDWR);
    int b = open("/dev/null", O_RDONLY);
    int c = open(NODE, O_RDWR);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    close(a);
    int d = open(NODE, O_RDWR);
    EXPECT_EQ(d, a);
    close(b);
    close(c);
    close(d);
}

TEST_F(FakeBoard, ConcurrentCallersAreAllLogged)
{
    fb_node(NODE, FB_RW);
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
        int other = open(OTHER, O_WRONLY);
        close(other);

        FILE *err = tmpfile();
        ASSERT_NE(err, nullptr);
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
        EXPECT_EQ(std::ftell(err), 0) << "the board wrote on standard error";
        std::fclose(err);

        std::vector<fb_event> ev = events(NODE);
        size_t kept_bytes = std::min<size_t>(c.size, FB_EVENT_BYTES);
        ASSERT_FALSE(ev.empty());
        EXPECT_LE(ev.size(), size_t(FB_LOG_CALLS));
        EXPECT_LE(ev.size() * kept_bytes, size_t(FB_LOG_BYTES));
        // Only a call's worth of the log's room goes unused at its wrap.
        EXPECT_GE(ev.size(), std::min<size_t>(FB_LOG_CALLS - 2,
                                              FB_LOG_BYTES / kept_bytes - 1));
        EXPECT_EQ(fb_dropped(NODE) + ev.size(), c.writes + 1);
        // The newest calls, each exactly as made: the last write last.
        for (size_t k = 0; k < ev.size(); k++) {
            size_t i = c.writes - ev.size() + k;
            const fb_event &e = ev[k];
            ASSERT_EQ(e.op, FB_WRITE) << "call " << i;
            EXPECT_EQ(e.count, c.size);
            EXPECT_EQ(e.result, long(c.size));
            std::vector<uint8_t> want = pattern(i, c.size);
            want.resize(kept_bytes);
            ASSERT_EQ(bytes(e), want) << "write " << i;
        }
        // Another node's old call went too, and it says so.
        EXPECT_TRUE(events(OTHER).empty());
        EXPECT_EQ(fb_dropped(OTHER), 2u);
        close(fd);
        EXPECT_EQ(ops(NODE).back(), FB_CLOSE);
    }
}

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

TEST_F(FakeBoard, ResetForgetsTheWorldButLeftDescriptorsStayClosable)
{
    fb_node(NODE, FB_RW);
    int fd = open(NODE, O_RDWR);
    fb_reset();
    EXPECT_EQ(events(NODE).size(), 0u);
    EXPECT_EQ(write(fd, "x", 1), -1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(open(NODE, O_RDWR), -1);
}

// ---- one board for every process on it

TEST_F(FakeBoard, AForkedChildSharesTheBoardAndItsParentsOpenFiles)
{
    fb_node(NODE, FB_RW);
    int fd = open(NODE, O_WRONLY);
    ASSERT_GE(fd, 0);
    Child child([&](Child &c) {
        c.tell(write(fd, "kid", 3) == 3 ? 'y' : 'n');
        c.answer();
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
        ch.answer();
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

// ---- arguments that cannot hide

// Right after a call the board takes over, as a bridge would do it.
__attribute__((noinline)) int ioctl_without_its_argument(const char *path)
{
    int fd = open(path, O_RDWR);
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
    EXPECT_EQ(ev[1].arg, FB_POISON);
}

} // namespace
