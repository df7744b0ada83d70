// libbuzzer on the emulated board: one byte per call to "/dev/buzzer".
#include <gtest/gtest.h>

#include <fcntl.h>

#include "bridge_test.h"

namespace {

using bridge_test::ops;
using testkit::bytes;
using testkit::events;
using BuzzerControl = jint(JNIEnv *, jobject, jint);

constexpr char NODE[] = "/dev/buzzer";

// Each test gets its own fixture, so the board, the loaded library and the looked-up function
// start anew. The members initialise in declaration order, and buzz calls into lib, so lib must
// stay declared above it.
class Buzzer : public ::testing::Test {
protected:
    testkit::World world;
    testkit::Library lib{"buzzer"};
    BuzzerControl *buzz =
        lib.fn<BuzzerControl>("Java_com_torvane_buzzer_BuzzerActivity_BuzzerControl");

    void SetUp() override { ASSERT_EQ(fb_node(NODE, FB_RW), 0); }
    // Neither the environment nor the object may be touched.
    jint call(jint value) { return buzz(nullptr, nullptr, value); }
};

TEST_F(Buzzer, WritesTheLowByteOnceOnAWriteOnlyDescriptor)
{
    // Only the low eight bits reach the device: 0x101 becomes 0x01, -1 becomes 0xFF and 0x7FFFFF00
    // becomes 0x00.
    const struct { jint value; uint8_t byte; } cases[] = {
        {1, 0x01}, {0, 0x00}, {0x101, 0x01}, {-1, 0xFF}, {0x80, 0x80},
        {0x7FFFFF00, 0x00},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The reset also drops the node, so it has to be registered again before the call.
        fb_reset();
        fb_node(NODE, FB_RW);
        EXPECT_EQ(call(c.value), 0);
        auto ev = events(NODE);
        // ASSERT, because ev[0] and ev[1] below are valid only if these events exist.
        ASSERT_EQ(ops(NODE), (std::vector<fb_op>{FB_OPEN, FB_WRITE, FB_CLOSE}));
        EXPECT_EQ(ev[0].flags, O_WRONLY);
        EXPECT_EQ(ev[1].count, 1u);
        EXPECT_EQ(bytes(ev[1]), std::vector<uint8_t>{c.byte});
        EXPECT_EQ(fb_open_count(NODE), 0);
    }
}

TEST_F(Buzzer, OnlyAOneByteWriteIsSuccessAndTheNodeIsClosedEitherWay)
{
    // A write that takes nothing (0) fails just like an error, and errno is not passed on: EIO and
    // EINTR both give -1. The single FB_WRITE expected below also means EINTR is not retried.
    const struct { long answer; int err; jint result; } cases[] = {
        {1, 0, 0}, {0, 0, -1}, {-1, EIO, -1}, {-1, EINTR, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        fb_reset();
        fb_node(NODE, FB_RW);
        fb_script(NODE, FB_WRITE, c.answer, c.err, nullptr, 0);
        EXPECT_EQ(call(0x01), c.result);
        EXPECT_EQ(ops(NODE), (std::vector<fb_op>{FB_OPEN, FB_WRITE, FB_CLOSE}));
        EXPECT_EQ(fb_open_count(NODE), 0);
    }
}

TEST_F(Buzzer, FailedOpenGivesNegatedErrnoAndWritesNothing)
{
    fb_reset();
    EXPECT_EQ(call(1), -ENOENT);
    fb_node(NODE, FB_R); // read-only: the write-only open is refused
    EXPECT_EQ(call(1), -EACCES);
    // Unlike a failed write, a failed open returns its errno negated. The lone FB_OPEN shows
    // neither a retry, even after EINTR, nor a close.
    for (int err : {EBUSY, ENXIO, EINTR}) {
        SCOPED_TRACE(err);
        fb_reset();
        fb_node(NODE, FB_RW);
        fb_script(NODE, FB_OPEN, -1, err, nullptr, 0);
        EXPECT_EQ(call(1), -err);
        EXPECT_EQ(ops(NODE), std::vector<fb_op>{FB_OPEN});
    }
}

TEST_F(Buzzer, DescriptorZeroIsTheDeviceLikeAnyOther)
{
    jint r;
    {
        // With 0 free, open returns it as the lowest free descriptor. Code taking 0 for a failure
        // would return early or leak it.
        bridge_test::FreeDescriptorZero free_zero;
        r = call(0x01);
    }
    EXPECT_EQ(r, 0);
    auto ev = events(NODE);
    ASSERT_EQ(ops(NODE), (std::vector<fb_op>{FB_OPEN, FB_WRITE, FB_CLOSE}));
    EXPECT_EQ(ev[0].result, 0);
    EXPECT_EQ(bytes(ev[1]), std::vector<uint8_t>{0x01});
    EXPECT_EQ(fb_open_count(NODE), 0);
}

} // namespace
