// The display bridges on the emulated board: libdigitrow and libboarddigit
// hand their displays 32-bit values, libdigitrow passes commands through,
// and all three end the process after one log line when their node will
// not open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <regex>

#include "bridge_test.h"

namespace {

using bridge_test::ops;
using testkit::bytes;
using testkit::events;
using testkit::le32;
using IntMethod = jint(JNIEnv *, jobject, jint);
using TextMethod = jint(JNIEnv *, jobject, jstring);
using Ops = std::vector<fb_op>;

// O_RDWR | O_SYNC as the board's kernel numbers them.
constexpr int SYNC_READ_WRITE = 0x1002;

// Exported JNI names, looked up as plain symbols. A name carries package, class and method, so the
// two SegmentControl methods differ in their package and class parts.
constexpr char SEGMENT_CONTROL[] = "Java_com_torvane_segment_SegmentActivity_SegmentControl";
constexpr char SEGMENT_IO_CONTROL[] = "Java_com_torvane_segment_SegmentActivity_SegmentIOControl";
constexpr char BOARD_DIGIT_CONTROL[] = "Java_com_torvane_boarddigit_BoardDigitActivity_SegmentControl";
constexpr char PIXEL_GRID_CONTROL[] = "Java_com_torvane_pixelgrid_PixelGridActivity_PixelGridControl";

// One row of the parameter table: the library to load, the symbol to call in it and the node that
// call opens.
struct ValueDisplay {
    const char *lib, *symbol, *node;
};

// Lets the test framework print a parameter as its library name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const ValueDisplay &d) { return os << d.lib; }

// Runs the same checks on both libraries that write a 32-bit value. The parameter picks library,
// symbol and node, and control is looked up after lib because members are built in declaration
// order.
class ValueDisplays : public ::testing::TestWithParam<ValueDisplay> {
protected:
    testkit::World world;
    testkit::Library lib{GetParam().lib};
    IntMethod *control = lib.fn<IntMethod>(GetParam().symbol);
    const char *node = GetParam().node;

    void SetUp() override { ASSERT_EQ(fb_node(node, FB_RW), 0); }
    jint call(jint value) { return control(nullptr, nullptr, value); }
};

TEST_P(ValueDisplays, WriteTheFourLittleEndianBytesOnceOnASyncReadWriteDescriptor)
{
    // The lowest byte goes first: 258 is 0x102, so the wire carries 02 01 00 00, and INT32_MIN,
    // 0x80000000, ends in 80. The value 0x12345678 has four different bytes, so any wrong order
    // shows.
    const struct { jint value; std::vector<uint8_t> wire; } cases[] = {
        {258, {0x02, 0x01, 0x00, 0x00}},
        {-1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0, {0x00, 0x00, 0x00, 0x00}},
        {0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {INT32_MIN, {0x00, 0x00, 0x00, 0x80}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Clears the events of the previous case and its node, so the three operations compared
        // below belong to this call.
        fb_reset();
        fb_node(node, FB_RW);
        EXPECT_EQ(call(c.value), 0);
        auto ev = events(node);
        // Fatal on purpose: the indexing of ev below relies on there being three events.
        ASSERT_EQ(ops(node), (Ops{FB_OPEN, FB_WRITE, FB_CLOSE}));
        EXPECT_EQ(ev[0].flags, SYNC_READ_WRITE);
        EXPECT_EQ(ev[1].count, 4u);
        EXPECT_EQ(bytes(ev[1]), c.wire);
        EXPECT_EQ(fb_open_count(node), 0);
    }
}

TEST_P(ValueDisplays, ReturnZeroWhateverTheWriteGivesAndCloseTheNode)
{
    // Two failures, a short write of 2 of the 4 bytes, and a write that takes nothing. The single
    // FB_WRITE expected below also means that the rest of a short write is not sent again.
    const struct { long answer; int err; } cases[] = {{-1, EIO}, {-1, EINVAL}, {2, 0}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        fb_reset();
        fb_node(node, FB_RW);
        fb_script(node, FB_WRITE, c.answer, c.err, nullptr, 0);
        EXPECT_EQ(call(258), 0);
        EXPECT_EQ(ops(node), (Ops{FB_OPEN, FB_WRITE, FB_CLOSE}));
        EXPECT_EQ(fb_open_count(node), 0);
    }
}

// The generator names each test after its library, which works because the two names differ and
// hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Bridges, ValueDisplays,
    ::testing::Values(ValueDisplay{"digitrow", SEGMENT_CONTROL, "/dev/segment"},
                      ValueDisplay{"boarddigit", BOARD_DIGIT_CONTROL, "/dev/boarddigit"}),
    [](const auto &info) { return std::string(info.param.lib); });

class SegmentCommands : public ::testing::Test {
protected:
    testkit::World world;
    testkit::Library lib{"digitrow"};
    IntMethod *command = lib.fn<IntMethod>(SEGMENT_IO_CONTROL);
};

TEST_F(SegmentCommands, AnyNumberPassesUnchangedWithArgumentZeroAndGivesZero)
{
    // Covers both ends of the jint range as well as ordinary numbers. The casts are needed because
    // an _IOR number has its top bit set on common Linux targets: _IOR('S', 2, int) is 0x80045302
    // there, which becomes a negative jint.
    const jint numbers[] = {
        0, 1, 0x5301, 0x7FFFFFFF, -1, INT32_MIN,
        // Numbers whose size bits make the driver touch the argument.
        static_cast<jint>(_IOW('S', 1, int)), static_cast<jint>(_IOR('S', 2, int)),
    };
    // What the driver says: the default (by the number's own bits),
    // refusals, and a positive answer.
    const struct { bool scripted; long answer; int err; } answers[] = {
        {false, 0, 0}, {true, -1, EINVAL}, {true, -1, ENOTTY}, {true, 7, 0},
    };
    for (jint number : numbers) {
        for (const auto &a : answers) {
            SCOPED_TRACE(testing::Message() << number << " answered " << a.answer);
            fb_reset();
            fb_node("/dev/segment", FB_RW);
            // Without a script the emulated node gives its own default answer, which is the first
            // row of answers.
            if (a.scripted)
                fb_script("/dev/segment", FB_IOCTL, a.answer, a.err, nullptr, 0);
            EXPECT_EQ(command(nullptr, nullptr, number), 0);
            auto ev = events("/dev/segment");
            ASSERT_EQ(ops("/dev/segment"), (Ops{FB_OPEN, FB_IOCTL, FB_CLOSE}));
            EXPECT_EQ(ev[0].flags, SYNC_READ_WRITE);
            // Compared as unsigned 32 bits, so -1 must arrive as 0xFFFFFFFF and not as a wider
            // sign-extended number.
            EXPECT_EQ(ev[1].request, static_cast<uint32_t>(number));
            EXPECT_EQ(ev[1].arg, 0u);
            EXPECT_EQ(fb_open_count("/dev/segment"), 0);
        }
    }
}

// A display's method run with a node that will not open.
struct Opener {
    // The name labels the test, since lib alone would not tell the two digitrow rows apart. The
    // tag is the one expected at the start of the log line.
    const char *name, *lib, *node, *tag;
    // A plain function pointer hides the differing signatures, so methods taking a number and one
    // taking a string fit in one table.
    void (*call)(const testkit::Library &);
};

std::ostream &operator<<(std::ostream &os, const Opener &o) { return os << o.name; }

void segment_value(const testkit::Library &lib)
{
    lib.fn<IntMethod>(SEGMENT_CONTROL)(nullptr, nullptr, 258);
}
void segment_command(const testkit::Library &lib)
{
    lib.fn<IntMethod>(SEGMENT_IO_CONTROL)(nullptr, nullptr, 1);
}
void board_digit_value(const testkit::Library &lib)
{
    lib.fn<IntMethod>(BOARD_DIGIT_CONTROL)(nullptr, nullptr, 258);
}
// Unlike the methods that take a number, this one is given a string, so it gets a working
// environment and object instead of null pointers.
void pixel_grid_text(const testkit::Library &lib)
{
    testkit::Jvm jvm;
    lib.fn<TextMethod>(PIXEL_GRID_CONTROL)(jvm.env(), jvm.thiz(), jvm.string("HELLO"));
}

// No node is declared here, because each world in the test sets up its own kind of failure.
class NodeThatWillNotOpen : public ::testing::TestWithParam<Opener> {
protected:
    testkit::World world;
    testkit::Library lib{GetParam().lib};
};

TEST_P(NodeThatWillNotOpen, LogsOneErrorLineUnderTheTagAndEndsTheProcessWithStatusOne)
{
    const Opener &o = GetParam();
    // The Android log's line on standard error: tag, priority E, a time
    // stamp, the process and thread, then the message with its own newline.
    const std::regex line(std::string("^") + o.tag +
                          " E [^\n]* Device Open ERROR!\n\n?$");
    // Three ways for the open to fail. A missing node leaves no event at all, as nothing was
    // declared to record it, while a refused or busy one leaves a single FB_OPEN.
    const struct { const char *why; void (*declare)(const char *); Ops seen; } worlds[] = {
        {"missing", [](const char *) {}, {}},
        {"refused", [](const char *n) { fb_node(n, 0); }, {FB_OPEN}},
        {"busy", [](const char *n) {
             // The access bits would allow the open, so the scripted EBUSY is the sole cause of
             // the failure.
             fb_node(n, FB_RW);
             fb_script(n, FB_OPEN, -1, EBUSY, nullptr, 0);
         }, {FB_OPEN}},
    };
    for (const auto &w : worlds) {
        SCOPED_TRACE(w.why);
        fb_reset();
        w.declare(o.node);
        // The call is expected to end its process, so it runs in a child, which hands back its
        // exit status, standard error and node operations.
        auto end = bridge_test::in_child(o.node, [&] { o.call(lib); });
        EXPECT_TRUE(end.exited);
        // Tells an exit from inside the library apart from a call that came back to the test code,
        // which the exit status alone might not show.
        EXPECT_FALSE(end.returned);
        EXPECT_EQ(end.status, 1);
        // The pattern is tied to the start of the output and cannot cross a line end before the
        // message, so a second log line ahead of it would fail the match. The optional last
        // newline allows for one added after the message's own.
        EXPECT_TRUE(std::regex_search(end.err, line)) << end.err;
        // Nothing reached the device: the failed open was the only call.
        EXPECT_EQ(end.ops, w.seen);
    }
}

// The library digitrow appears twice, once for each of its methods, so both are checked to end the
// process alike.
INSTANTIATE_TEST_SUITE_P(
    Bridges, NodeThatWillNotOpen,
    ::testing::Values(
        Opener{"SegmentControl", "digitrow", "/dev/segment", "SegmentActivity", segment_value},
        Opener{"SegmentIOControl", "digitrow", "/dev/segment", "SegmentActivity", segment_command},
        Opener{"BoardDigit", "boarddigit", "/dev/boarddigit", "BoardDigitActivity",
               board_digit_value},
        Opener{"PixelGrid", "pixelgrid", "/dev/pixelgrid", "PixelGridActivity",
               pixel_grid_text}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
