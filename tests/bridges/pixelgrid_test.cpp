// libpixelgrid on the emulated board: a Java string's modified UTF-8
// bytes, whole, in one write to "/dev/pixelgrid".  A node that will not
// open is covered with the other displays.
#include <gtest/gtest.h>

#include <string>

#include "bridge_test.h"

namespace {

using bridge_test::ops;
using testkit::bytes;
using testkit::events;
using PixelGridControl = jint(JNIEnv *, jobject, jstring);
using Ops = std::vector<fb_op>;
using Calls = std::vector<std::string>;

constexpr char NODE[] = "/dev/pixelgrid";
// Compared for equality with the flags recorded at the open, so a missing bit or an extra one
// fails the test.
constexpr int SYNC_READ_WRITE = 0x1002;

// Each char is converted to uint8_t, so a byte above 0x7F, such as 0xC3, compares as 0xC3 and not
// as a negative number.
std::vector<uint8_t> wire(const std::string &s) { return {s.begin(), s.end()}; }

class PixelGrid : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the library goes first, then
    // the Java side, then the board. The function pointer needs lib to exist, hence its place
    // below it.
    testkit::World world;
    testkit::Jvm jvm;
    testkit::Library lib{"pixelgrid"};
    PixelGridControl *show = lib.fn<PixelGridControl>(
        "Java_com_torvane_pixelgrid_PixelGridActivity_PixelGridControl");

    void SetUp() override { ASSERT_EQ(fb_node(NODE, FB_RW), 0); }
    jint call(jstring s) { return show(jvm.env(), jvm.thiz(), s); }
};

TEST_F(PixelGrid, HelloIsOneWriteOfItsFiveBytesWithNothingAdded)
{
    EXPECT_EQ(call(jvm.string("HELLO")), 0);
    auto ev = events(NODE);
    // An ASSERT, because ev[0] and ev[1] are indexed next and a shorter list would be read past
    // its end.
    ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_WRITE, FB_CLOSE}));
    EXPECT_EQ(ev[0].flags, SYNC_READ_WRITE);
    EXPECT_EQ(bytes(ev[1]), (std::vector<uint8_t>{0x48, 0x45, 0x4C, 0x4C, 0x4F}));
    // Five, not six: the zero that ends the C string stays out of the write.
    EXPECT_EQ(ev[1].count, 5u);
    // The characters are taken and given back; the length is not asked.
    EXPECT_EQ(jvm.calls(), (Calls{"GetStringUTFChars", "ReleaseStringUTFChars"}));
    EXPECT_EQ(jvm.outstanding(), 0);
    EXPECT_EQ(fb_open_count(NODE), 0);
}

TEST_F(PixelGrid, EveryTextGoesOutWholeAsItsModifiedUtf8Bytes)
{
    // The empty text still has to give a write, with a count of 0, and the 700 characters have to
    // go out in a single write rather than in pieces.
    const std::u16string texts[] = {
        u"",
        std::u16string(700, u'#'),
        u"\u00e9",                   // one character, two bytes
        u"Gr\u00fc\u00dfe \u20ac5",  // two- and three-byte characters
        u"\U0001F600",               // a surrogate pair: six bytes
        std::u16string(u"A\0B", 3),  // the zero character as C0 80
    };
    for (const auto &text : texts) {
        std::string utf = testkit::modified_utf8(text);
        SCOPED_TRACE(utf);
        // The reset drops the events of the text before, which would otherwise pile up in
        // ops(NODE), and the node with them, so the node is registered again.
        fb_reset();
        fb_node(NODE, FB_RW);
        EXPECT_EQ(call(jvm.string(text)), 0);
        auto ev = events(NODE);
        ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_WRITE, FB_CLOSE}));
        EXPECT_EQ(ev[1].count, utf.size());
        EXPECT_EQ(bytes(ev[1]), wire(utf));
    }
    // The loop measures the library against modified_utf8, so the helper itself is held to a known
    // answer: U+00E9 splits into 00011 and 101001, giving 110 00011 = C3 and 10 101001 = A9.
    EXPECT_EQ(wire(testkit::modified_utf8(u"\u00e9")), (std::vector<uint8_t>{0xC3, 0xA9}));
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(PixelGrid, ReturnsZeroWhateverTheWriteGivesAndClosesTheNode)
{
    // Each scripted answer serves one write, in order: the first call gets EIO, the second is told
    // that 2 of its 5 bytes were taken. One write per call in the list below means that neither
    // the error nor the 3 bytes left over cause another try.
    fb_script(NODE, FB_WRITE, -1, EIO, nullptr, 0);
    fb_script(NODE, FB_WRITE, 2, 0, nullptr, 0);
    EXPECT_EQ(call(jvm.string("REFUSED")), 0);
    EXPECT_EQ(call(jvm.string("SHORT")), 0);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_WRITE, FB_CLOSE, FB_OPEN, FB_WRITE, FB_CLOSE}));
    EXPECT_EQ(fb_open_count(NODE), 0);
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(PixelGrid, StringWithoutCharactersReturnsZeroAndLeavesTheExceptionPending)
{
    jvm.fail_next_chars();
    EXPECT_EQ(call(jvm.string("LOST")), 0);
    EXPECT_TRUE(ops(NODE).empty());
    // With no characters obtained there is nothing to release, and the empty event list shows that
    // they are asked for before the node is opened.
    EXPECT_EQ(jvm.calls(), Calls{"GetStringUTFChars"});
    EXPECT_TRUE(jvm.exception_pending());
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(PixelGrid, NullStringShowsNothingAndTouchesNoJni)
{
    EXPECT_EQ(call(nullptr), 0);
    EXPECT_TRUE(ops(NODE).empty());
    EXPECT_TRUE(jvm.calls().empty());
}

} // namespace
