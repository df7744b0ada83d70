// The emulated compass sensor's driver, driven as the compass bridge
// drives it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <vector>

#include "board_test.h"

namespace {

using namespace board_test;

// Two sides meet in this fixture: the tests act as the program through ioctl, write and read on
// fd, and as the hardware through the fb_magsense calls, which set what the sensor yields and show
// what the driver holds.
class Compass : public FakeBoard {
protected:
    static constexpr char NODE[] = "/dev/magsense_sensor";
    // In Linux's request encoding the high half of the two GET values holds the direction and the
    // byte count: 0x000A is ten bytes, five words, and 0x0002 is one word.
    static constexpr unsigned long CALIBRATE = 0x4D00, APPLY_CAL = 0x4D01,
                                   GET_CAL = 0x800A4D02, GET_HEADING = 0x80024D03;
    using Words = std::vector<uint16_t>;
    int fd = -1;

    void SetUp() override
    {
        // The node has to exist before the open below; a failed ASSERT here also keeps the test
        // body from running.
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
    // Taking the array by reference makes the compiler refuse an array of another length, which w
    // + 5 relies on.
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
    // The filler shows that a refused fetch leaves the caller's buffer untouched.
    uint16_t w[FB_MAGSENSE_WORDS] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    EXPECT_EQ(ioctl(fd, GET_CAL, w), -1) << "nothing to fetch before a calibration";
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(words(w), Words(5, 0xAAAA));
    EXPECT_FALSE(sensor().calibrated);

    const uint16_t first[] = {0x0012, 0xFFEE, 0, 0x0100, 0x8000}, second[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(fb_magsense_set_calibration(NODE, first), 0);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    // Changed after the calibration on purpose: the fetches must still deliver first, so
    // calibrating takes a copy of the words.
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
    // The fetch is logged as the bytes delivered, low byte first, so word 2 appears as 2, 0.
    EXPECT_EQ(bytes(ev.back()), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
    EXPECT_EQ(ioctl(fd, GET_CAL, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(Compass, WithAStepEachCalibrationYieldsWordsOfItsOwn)
{
    const uint16_t first[] = {0x0012, 0xFFFF, 0, 0x0100, 0x8000};
    ASSERT_EQ(fb_magsense_set_calibration(NODE, first), 0);
    ASSERT_EQ(fb_magsense_set_step(NODE, 2), 0);
    // One past the largest 16-bit step; the refusal leaves the step at 2, as checked below.
    EXPECT_EQ(fb_magsense_set_step(NODE, 0x10000), -EINVAL);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    EXPECT_EQ(fetched(), words(first));
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    // 0xFFFF + 2 wraps to 0x0001 and carries nothing into the next word.
    EXPECT_EQ(fetched(), (Words{0x0014, 0x0001, 2, 0x0102, 0x8002})) << "each word on by 2, modulo 2^16";
    fb_magsense m = sensor();
    EXPECT_EQ(m.step, 2u);
    EXPECT_EQ(m.calibrations, 2u);
    ASSERT_EQ(fb_magsense_set_step(NODE, 0), 0);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    EXPECT_EQ(ioctl(fd, CALIBRATE, 0), 0);
    // 0x0016 is one step past 0x0014 although the step is now 0: that advance was made before the
    // step changed. The second calibration then adds nothing.
    EXPECT_EQ(fetched(), (Words{0x0016, 0x0003, 4, 0x0104, 0x8004})) << "no step: the same words again";
}

TEST_F(Compass, WordsWrittenAreInUseOnlyOnceApplied)
{
    EXPECT_EQ(ioctl(fd, APPLY_CAL, 0), -1) << "nothing written yet";
    EXPECT_EQ(errno, ENODATA);
    // Five words, low byte first: 0xEE, 0xFF is 0xFFEE and 0, 0x80 is 0x8000.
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
    // volatile keeps the compiler from seeing a constant null passed to write.
    const void *volatile unreadable = nullptr;
    EXPECT_EQ(write(fd, unreadable, 10), -1);
    EXPECT_EQ(errno, EFAULT);
    // Applying again succeeds with the earlier record, so the refused writes neither replaced nor
    // discarded it.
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
        // For the last case 0xAAAAAAAA becomes 0xAAAA1234: two bytes are stored, the low half on a
        // little-endian machine.
        EXPECT_EQ(target, (c.target & 0xFFFF0000u) | c.set);
        EXPECT_EQ(sensor().heading, c.set);
        EXPECT_EQ(bytes(events(NODE).back()),
                  (std::vector<uint8_t>{uint8_t(c.set), uint8_t(c.set >> 8)}));
    }
    EXPECT_EQ(fb_magsense_set_heading(NODE, 0x10000), -EINVAL);
    // The refused value leaves the last case's heading in place.
    EXPECT_EQ(sensor().heading, 0x1234);
}

TEST_F(Compass, RefusesReadsAndUnknownCommandsAndOtherNodes)
{
    char c;
    EXPECT_EQ(read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    // 0x80024D02 differs from GET_CAL only in its size field, so the whole request must match, not
    // just its number.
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
    // The same path now exists under another driver, which turns the answer from ENOENT to ENODEV.
    fb_device_node("/dev/charpanel", "charpanel", FB_W);
    EXPECT_EQ(fb_magsense_get("/dev/charpanel", &m), -ENODEV);
    EXPECT_EQ(fb_magsense_set_heading("/dev/charpanel", 1), -ENODEV);
    EXPECT_EQ(fb_magsense_set_calibration("/dev/charpanel", w), -ENODEV);
}

} // namespace
