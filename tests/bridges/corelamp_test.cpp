// libcorelamp on the emulated board, with the real corelamp module behind
// "/dev/corelamp".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge_test.h"

namespace {

using testkit::bytes;
using testkit::events;
using LEDControl = jint(JNIEnv *, jobject, jint);

// Registered with the board in SetUp and used as the key for filtering recorded events, so it must
// match the path the library itself opens.
constexpr char NODE[] = "/dev/corelamp";
// The register the tests read back through fb_gpio. The lamp byte appears there with its bits in
// reverse order: 1 reads back as 0x80, and 5 (bits 0 and 2) as 0xA0 (bits 7 and 5).
constexpr unsigned DAT = 0x244;

// Members are built in declaration order, so the library is loaded before led is looked up in it,
// and SetUp then puts the node and the module on the board. Tests that need another board start
// with fb_reset and declare their own node.
class LedBridge : public ::testing::Test {
protected:
    testkit::World world;
    testkit::Library lib{"corelamp"};
    LEDControl *led = lib.fn<LEDControl>("Java_com_torvane_corelamp_CoreLampActivity_LEDControl");

    void SetUp() override
    {
        ASSERT_EQ(fb_corelamp_node(NODE, 0), 0);
        ASSERT_EQ(fb_module_load(), 0);
    }
    // Neither the environment nor the object may be touched.
    jint call(jint value) { return led(nullptr, nullptr, value); }
};

TEST_F(LedBridge, FiveLightsPinsFiveAndSevenThroughTheModule)
{
    EXPECT_EQ(call(5), 0);
    EXPECT_EQ(fb_gpio(DAT), 0xA0u);
    EXPECT_EQ(fb_gpio(0x240), 0x11111111u);
}

TEST_F(LedBridge, WritesTheLowByteOnceOnAWriteOnlyDescriptor)
{
    // The first three values do not fit in a byte, so they show the cut to the low eight bits:
    // 0x1FF and -1 both send 0xFF, and 0x100 sends 0. The last one shows the bit reversal, which
    // 0xFF and 0 cannot.
    const struct { jint value; uint8_t byte; uint32_t reg; } cases[] = {
        {0x1FF, 0xFF, 0xFF}, {-1, 0xFF, 0xFF}, {0x100, 0x00, 0x00}, {1, 0x01, 0x80},
    };
    for (const auto &c : cases) {
        // The reset also drops the node and module from SetUp, so both are set up again. Without
        // it, events of earlier cases would break the count of three.
        fb_reset();
        fb_corelamp_node(NODE, 0);
        fb_module_load();
        SCOPED_TRACE(c.value);
        EXPECT_EQ(call(c.value), 0);
        auto ev = events(NODE);
        ASSERT_EQ(ev.size(), 3u);
        EXPECT_EQ(ev[0].op, FB_OPEN);
        EXPECT_EQ(ev[0].flags, O_WRONLY);
        EXPECT_EQ(ev[1].op, FB_WRITE);
        EXPECT_EQ(bytes(ev[1]), std::vector<uint8_t>{c.byte});
        EXPECT_EQ(ev[1].result, 1);
        EXPECT_EQ(ev[2].op, FB_CLOSE);
        EXPECT_EQ(fb_gpio(DAT), c.reg);
        EXPECT_EQ(fb_open_count(NODE), 0);
    }
}

TEST_F(LedBridge, HeldNodeGivesEbusyAndLeavesTheLeds)
{
    ASSERT_EQ(call(0x0F), 0);
    int holder = open(NODE, O_WRONLY);
    ASSERT_GE(holder, 0);
    // The same pattern as the call before, so the port stays at 0xF0 and a stray write of 0xFF
    // would show.
    uint8_t b = 0x0F;
    ASSERT_EQ(write(holder, &b, 1), 1);

    // Earlier events stay in the list, so the refused call is measured by growth: exactly one
    // more.
    size_t before = events(NODE).size();
    EXPECT_EQ(call(0xFF), -16);
    EXPECT_EQ(fb_gpio(DAT), 0xF0u);
    // One refused open, no retry, nothing written.
    auto ev = events(NODE);
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back().op, FB_OPEN);
    EXPECT_EQ(ev.back().err, EBUSY);
    close(holder);
    EXPECT_EQ(call(0xFF), 0);
}

TEST_F(LedBridge, AChildProcessHoldingTheNodeMakesTheCallFailWithEbusy)
{
    int held[2], done[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(done), 0);
    // Buffered output would otherwise be copied into the child by fork and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(NODE, O_WRONLY);
        uint8_t b = 0x0F;
        char c = fd >= 0 && write(fd, &b, 1) == 1 ? 'y' : 'n';
        (void)!write(held[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);  // the node still open: the child's end closes it
    }
    char c = 0;
    EXPECT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // The child's pattern, in this process's view of the port.
    EXPECT_EQ(fb_gpio(DAT), 0xF0u);
    EXPECT_EQ(call(0xFF), -16);
    EXPECT_EQ(fb_gpio(DAT), 0xF0u);
    (void)!write(done[1], "x", 1);
    int status = -1;
    // The child must be gone before the next call, since its exit is what releases the node.
    // Calling earlier could still meet EBUSY.
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(call(0xFF), 0);
    EXPECT_EQ(fb_gpio(DAT), 0xFFu);
    for (int fd : {held[0], held[1], done[0], done[1]})
        close(fd);
}

TEST_F(LedBridge, FailedOpenGivesNegatedErrno)
{
    fb_reset();
    EXPECT_EQ(call(1), -2);  // no node
    fb_node(NODE, 0);
    EXPECT_EQ(call(1), -13); // a node the app may not open
    fb_reset();
    fb_node(NODE, FB_RW);
    // The node itself would open, so the error can come from this scripted answer alone. It shows
    // that the errno is passed on, not picked from a fixed list.
    fb_script(NODE, FB_OPEN, -1, ENXIO, nullptr, 0);
    EXPECT_EQ(call(1), -ENXIO);
    EXPECT_EQ(events(NODE).size(), 1u);
}

TEST_F(LedBridge, WriteOfOtherThanOneByteGivesMinusOneAndStillCloses)
{
    fb_reset();
    fb_node(NODE, FB_RW);
    // Scripted answers are taken in order: the first call's write reports 0 bytes, the second's
    // fails with EIO. Both give plain -1, unlike a failed open, where the errno is negated.
    fb_script(NODE, FB_WRITE, 0, 0, nullptr, 0);
    fb_script(NODE, FB_WRITE, -1, EIO, nullptr, 0);
    EXPECT_EQ(call(1), -1);
    EXPECT_EQ(call(1), -1);
    auto ev = events(NODE);
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[2].op, FB_CLOSE);
    EXPECT_EQ(ev[5].op, FB_CLOSE);
    EXPECT_EQ(fb_open_count(NODE), 0);
}

TEST_F(LedBridge, DescriptorZeroIsClosedAndNothingWritten)
{
    jint r;
    {
        // Lives just for this one call, during which open returns descriptor 0. The library then
        // closes it without writing, yet still returns 0.
        bridge_test::FreeDescriptorZero zero;
        r = call(0xFF);
    }
    EXPECT_EQ(r, 0);
    auto ev = events(NODE);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].result, 0);
    EXPECT_EQ(ev[1].op, FB_CLOSE);
    EXPECT_EQ(fb_open_count(NODE), 0);
    // Not held: the next call gets the node.
    EXPECT_EQ(call(0xFF), 0);
    EXPECT_EQ(fb_gpio(DAT), 0xFFu);
}

} // namespace
