// libtogglebank on the emulated board: the switch bank's descriptor held
// between calls, and every row of its state table.  The library's fd is
// process-wide: each test closes it at the end and the library is loaded
// afresh for the next.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>

#include "bridge_test.h"

namespace {

using bridge_test::ops;
using testkit::events;
using testkit::le32;
using Method = jint(JNIEnv *, jobject);

constexpr char NODE[] = "/dev/togglebank";
constexpr char OTHER_NODE[] = "/dev/proximity";

class SwitchBank : public ::testing::Test {
protected:
    testkit::World world;
    // Declared ahead of the three pointers, which are looked up in it while the fixture is being
    // built.
    testkit::Library lib{"togglebank"};
    Method *open_ = lib.fn<Method>("Java_com_torvane_togglebank_ToggleBankActivity_Open");
    Method *get_ = lib.fn<Method>("Java_com_torvane_togglebank_ToggleBankActivity_GetValue");
    Method *close_ = lib.fn<Method>("Java_com_torvane_togglebank_ToggleBankActivity_Close");

    void SetUp() override { ASSERT_EQ(fb_node(NODE, FB_R), 0); }
    void TearDown() override
    {
        // Runs after a test that stopped at a failed ASSERT too. Tests that have already closed
        // the node can pass through here because Close with nothing open also returns 0.
        EXPECT_EQ(Close(), 0);
        EXPECT_LE(fb_open_count(NODE), 0) << "the library leaked a descriptor";
    }

    jint Open() { return open_(nullptr, nullptr); }
    jint GetValue() { return get_(nullptr, nullptr); }
    jint Close() { return close_(nullptr, nullptr); }
    // Sets a standing value that later reads keep returning until it is changed, unlike fb_script,
    // whose answers are used up one call at a time.
    void switches(int32_t value)
    {
        auto b = le32(value);
        fb_set_value(NODE, b.data(), b.size());
    }
};

using Ops = std::vector<fb_op>;

TEST_F(SwitchBank, OpenReturnsTheDescriptorThatGetValueReadsUntilClose)
{
    switches(0x0000A5A5);
    jint fd = Open();
    // The sign carries the outcome: a held descriptor is above zero, a failed open is a negated
    // errno.
    EXPECT_GT(fd, 0);
    EXPECT_EQ(GetValue(), 0xA5A5);
    // The value changes while the descriptor stays open, so a remembered first reading would fail.
    // 258 is 02 01 00 00 on the wire, which also exposes a wrong byte order.
    switches(258);
    EXPECT_EQ(GetValue(), 258);
    EXPECT_EQ(fb_open_count(NODE), 1);
    EXPECT_EQ(Close(), 0);

    auto ev = events(NODE);
    ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_READ, FB_READ, FB_CLOSE}));
    EXPECT_EQ(ev[0].flags, O_RDONLY);
    EXPECT_EQ(ev[0].result, fd);
    EXPECT_EQ(ev[1].count, 4u);
    EXPECT_EQ(fb_open_count(NODE), 0);
}

TEST_F(SwitchBank, ValuesComeBackUnchangedAndAllBitsSetIsMinusOne)
{
    // -1 is a legal reading with all bits set, and also what GetValue returns for a bad read, so a
    // caller cannot tell the two apart by the result.
    for (int32_t v : {0, 1, 0x80, 0x7FFFFFFF, INT32_MIN, -1}) {
        SCOPED_TRACE(v);
        switches(v);
        EXPECT_EQ(GetValue(), v);
    }
    // No test step called Open: the first GetValue did it, and the other five reuse the
    // descriptor. TearDown's close comes after this count.
    EXPECT_EQ(ops(NODE).front(), FB_OPEN);
    EXPECT_EQ(ops(NODE).size(), 7u); // one open, six reads
}

TEST_F(SwitchBank, GetValueWithoutOpenOpensTheNodeAndKeepsIt)
{
    switches(0x0F);
    EXPECT_EQ(GetValue(), 0x0F);
    EXPECT_EQ(GetValue(), 0x0F);
    // Two readings, one descriptor: the one GetValue opened for itself is held just as one from
    // Open would be.
    EXPECT_EQ(fb_open_count(NODE), 1);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_READ, FB_READ}));
    EXPECT_EQ(events(NODE)[0].flags, O_RDONLY);
    EXPECT_EQ(Close(), 0);
    EXPECT_EQ(ops(NODE).back(), FB_CLOSE);
    EXPECT_EQ(fb_open_count(NODE), 0);
}

TEST_F(SwitchBank, GetValueAfterCloseOpensAnewAndNeverReadsTheClosedDescriptor)
{
    switches(0x0F);
    ASSERT_GT(Open(), 0);
    ASSERT_EQ(GetValue(), 0x0F);
    ASSERT_EQ(Close(), 0);
    // The closed number goes to another node, where a stale read would land.
    fb_node(OTHER_NODE, FB_R);
    auto other_value = le32(0x55);
    fb_set_value(OTHER_NODE, other_value.data(), other_value.size());
    // open gives the lowest free number, which is the one the library has just closed.
    int other = open(OTHER_NODE, O_RDONLY);
    // The test proves something only if the number really was reused, so it stops here otherwise.
    ASSERT_EQ(other, events(NODE)[0].result);

    // Three different values show where a reading came from: 0x0F is the old setting, 0x55 the
    // other node, 0xF0 the newly opened switch bank.
    switches(0xF0);
    EXPECT_EQ(GetValue(), 0xF0);
    close(other);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_READ, FB_CLOSE, FB_OPEN, FB_READ}));
    // No FB_READ in this list means that nothing was read through the reused number.
    EXPECT_EQ(ops(OTHER_NODE), (Ops{FB_OPEN, FB_CLOSE}));
    EXPECT_EQ(fb_open_count(NODE), 1);
}

TEST_F(SwitchBank, CloseWithNothingOpenAndTwiceInARowReturnsZeroAndClosesNothing)
{
    EXPECT_EQ(Close(), 0);
    EXPECT_EQ(Close(), 0);
    EXPECT_TRUE(ops(NODE).empty());
    ASSERT_GT(Open(), 0);
    EXPECT_EQ(Close(), 0);
    EXPECT_EQ(Close(), 0);
    // Four calls to Close in all, yet one close reaches the node: the one that had a descriptor to
    // give up.
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE}));
}

TEST_F(SwitchBank, SecondOpenClosesTheFirstDescriptorBeforeReplacingIt)
{
    switches(7);
    jint first = Open();
    jint second = Open();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(fb_open_count(NODE), 1);
    // The close comes before the second open, so two descriptors are not held at once. The second
    // may therefore get the first one's number, and the test does not compare them.
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE, FB_OPEN}));
    EXPECT_EQ(GetValue(), 7);
    EXPECT_EQ(Close(), 0);
    EXPECT_EQ(fb_open_count(NODE), 0);
}

TEST_F(SwitchBank, ReadThatIsNotFourBytesGivesMinusOneAndKeepsTheDescriptor)
{
    const uint8_t two[] = {0x12, 0x34};
    const uint8_t three[] = {0x12, 0x34, 0x56};
    // The four answers are served in order: two bytes, three bytes, EIO, end of file. The fifth
    // read finds no script left and gets the value set by switches().
    fb_script(NODE, FB_READ, 0, 0, two, sizeof two);
    fb_script(NODE, FB_READ, 0, 0, three, sizeof three);
    fb_script(NODE, FB_READ, -1, EIO, nullptr, 0);
    fb_script(NODE, FB_READ, 0, 0, nullptr, 0); // end of file
    switches(0x1234);
    // A failed read gives plain -1, even for EIO; negated errno values are for failed opens.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(GetValue(), -1) << "read " << i;
    // The same descriptor, read again.
    EXPECT_EQ(GetValue(), 0x1234);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_READ, FB_READ, FB_READ, FB_READ, FB_READ}));
    EXPECT_EQ(fb_open_count(NODE), 1);
}

TEST_F(SwitchBank, FailedOpenGivesNegatedErrnoAndGetValueTriesAgain)
{
    // Removes the node that SetUp registered, so both calls meet a missing file.
    fb_reset();
    EXPECT_EQ(Open(), -ENOENT);
    EXPECT_EQ(GetValue(), -ENOENT);
    fb_node(NODE, FB_W); // the read-only open is refused
    EXPECT_EQ(Open(), -EACCES);
    EXPECT_EQ(GetValue(), -EACCES);
    // The refused opens of Open and GetValue, one each; the two tries on the missing node left no
    // event. GetValue did not go on to read after its open failed.
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_OPEN}));

    fb_reset();
    fb_node(NODE, FB_R);
    switches(3);
    // Scripted for a single open, so the next one, made by GetValue, succeeds.
    fb_script(NODE, FB_OPEN, -1, EBUSY, nullptr, 0);
    EXPECT_EQ(Open(), -EBUSY);
    // Left as a failed open, the node is opened by the next GetValue.
    EXPECT_EQ(GetValue(), 3);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_OPEN, FB_READ}));
    EXPECT_EQ(fb_open_count(NODE), 1);
}

TEST_F(SwitchBank, CloseAfterAFailedOpenClosesNothing)
{
    fb_script(NODE, FB_OPEN, -1, ENXIO, nullptr, 0);
    EXPECT_EQ(Open(), -ENXIO);
    EXPECT_EQ(Close(), 0);
    // The negated errno is not kept as a descriptor: Close has nothing to pass on, and no FB_CLOSE
    // follows.
    EXPECT_EQ(ops(NODE), Ops{FB_OPEN});
}

TEST_F(SwitchBank, DescriptorZeroIsClosedAtOnceAndNeverHeld)
{
    switches(0x3C);
    // Declared outside the block so that the checks run after free_zero has gone out of scope.
    jint opened, got;
    {
        bridge_test::FreeDescriptorZero free_zero;
        opened = Open();
        got = GetValue();
    }
    // The open itself succeeded with 0, as ev[0].result shows, but the library reports it as a bad
    // descriptor.
    EXPECT_EQ(opened, -EBADF);
    EXPECT_EQ(got, -EBADF);
    auto ev = events(NODE);
    // Each of the two calls opens and closes its own descriptor, so GetValue did not inherit the
    // zero from Open, and it made no read.
    ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE, FB_OPEN, FB_CLOSE}));
    EXPECT_EQ(ev[0].result, 0);
    EXPECT_EQ(ev[2].result, 0);
    EXPECT_EQ(fb_open_count(NODE), 0);
    // Not open, so the next GetValue opens a descriptor of its own.
    EXPECT_EQ(GetValue(), 0x3C);
    // Events 0 to 3 are the two open and close pairs above, which makes 4 the new open.
    EXPECT_GT(events(NODE)[4].result, 0);
    EXPECT_EQ(fb_open_count(NODE), 1);
}

} // namespace
