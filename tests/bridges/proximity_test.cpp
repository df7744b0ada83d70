// libproximity on the emulated board: eleven four-byte samples per call
// from "/dev/proximity", smoothed to the mean of the middle three.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdint>

#include "bridge_test.h"

namespace {

using bridge_test::ops;
using testkit::events;
using testkit::le32;
using GetProximityValue = jint(JNIEnv *, jobject);
using Ops = std::vector<fb_op>;

constexpr char NODE[] = "/dev/proximity";

// One open, eleven reads and one close. The same list is expected when reads fail or fall short,
// so an early exit from the loop would show.
const Ops ONE_CALL = {FB_OPEN, FB_READ, FB_READ, FB_READ, FB_READ, FB_READ, FB_READ,
                      FB_READ, FB_READ, FB_READ, FB_READ, FB_READ, FB_CLOSE};

// One read's answer: a whole sample, a short read of some bytes, or a failure.
struct Read {
    // Decides which other field counts: value for SAMPLE, bytes for BYTES, neither for FAIL.
    enum { SAMPLE, BYTES, FAIL } kind;
    int32_t value;
    std::vector<uint8_t> bytes;
};
Read sample(int32_t v) { return {Read::SAMPLE, v, {}}; }
// An empty vector stands for end of file: a read that succeeds and delivers nothing.
Read partial(std::vector<uint8_t> b) { return {Read::BYTES, 0, std::move(b)}; }
Read failed() { return {Read::FAIL, 0, {}}; }

class Proximity : public ::testing::Test {
protected:
    testkit::World world;
    testkit::Library lib{"proximity"};
    GetProximityValue *get = lib.fn<GetProximityValue>(
        "Java_com_torvane_proximity_ProximityActivity_getProximityValue");

    // Both JNI arguments are null, so the tests hold just as long as the library function uses
    // neither of them.
    jint call() { return get(nullptr, nullptr); }
    // A fresh sensor whose next eleven reads give these answers.
    void sensor(const std::vector<Read> &reads)
    {
        fb_reset();
        // A failed ASSERT here leaves sensor() alone; the calling test carries on and fails at its
        // own checks.
        ASSERT_EQ(fb_node(NODE, FB_R), 0);
        for (const Read &r : reads) {
            if (r.kind == Read::FAIL) {
                fb_script(NODE, FB_READ, -1, EIO, nullptr, 0);
                continue;
            }
            // A whole sample is sent as four bytes, low byte first; a partial one goes out as
            // given, and its size makes the read short.
            auto b = r.kind == Read::SAMPLE ? le32(r.value) : r.bytes;
            fb_script(NODE, FB_READ, 0, 0, b.data(), b.size());
        }
    }
    // Wraps plain numbers as whole samples, so both kinds of test set up the node through the
    // overload above.
    void sensor(const std::vector<int32_t> &samples)
    {
        std::vector<Read> reads;
        for (int32_t v : samples)
            reads.push_back(sample(v));
        sensor(reads);
    }
};

TEST_F(Proximity, MeanOfTheMiddleThreeOfElevenSortedSamples)
{
    constexpr int32_t MAX = INT32_MAX, MIN = INT32_MIN;
    // Once sorted, positions 4, 5 and 6 of 0 to 10 count, and four samples drop off each end. In
    // the 4 / 3 case they are 1, 1 and 2: the sum 4 gives 1. For -5 / 3 they are -2, -2 and -1,
    // giving -1 where rounding down would give -2. Three times INT32_MAX is 6442450941, which
    // needs a 64-bit sum. The last case keeps MIN, MAX and MAX: 2147483646 / 3 = 715827882.
    const struct { const char *what; std::vector<int32_t> samples; jint mean; } cases[] = {
        {"descending", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 5},
        {"ascending", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5},
        {"four outliers at each end",
         {-9000, 100, 9000, -8000, 100, 8000, 7000, -7000, 100, -6000, 6000}, 100},
        {"four high outliers with a low one",
         {10000, 10000, 10000, 10000, 100, 100, 100, 100, 100, 100, -10000}, 100},
        {"4 / 3 truncates to 1", {0, 0, 0, 0, 1, 1, 2, 9, 9, 9, 9}, 1},
        {"-4 / 3 truncates toward zero", {-9, -9, -9, -9, -2, -1, -1, 0, 0, 0, 0}, -1},
        {"-5 / 3 truncates toward zero", {-9, -9, -9, -9, -2, -2, -1, 0, 0, 0, 0}, -1},
        {"a mean of -1", {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}, -1},
        {"equal samples", {42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42}, 42},
        // Sums beyond 32 bits: the mean is still exact.
        {"all at the top", std::vector<int32_t>(11, MAX), MAX},
        {"all at the bottom", std::vector<int32_t>(11, MIN), MIN},
        {"middle of both extremes", {MIN, MIN, MIN, MIN, MIN, MAX, MAX, MAX, MAX, MAX, MAX},
         (int64_t(MIN) + MAX + MAX) / 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sensor(c.samples);
        EXPECT_EQ(call(), c.mean);
        auto ev = events(NODE);
        // A mean of -1 equals the result of a failed open, so the list of operations is what tells
        // the two apart. It also has to hold before ev is indexed.
        ASSERT_EQ(ops(NODE), ONE_CALL);
        EXPECT_EQ(ev[0].flags, O_RDONLY);
        // Event 0 is the open and event 12 the close, which leaves 1 to 11 for the reads.
        for (int i = 1; i <= 11; i++)
            EXPECT_EQ(ev[i].count, 4u);
        EXPECT_EQ(fb_open_count(NODE), 0);
    }
}

TEST_F(Proximity, OneOutlierInAnyPositionDoesNotCount)
{
    // Sorting moves the single outlier to position 0 or 10, outside the middle three, wherever it
    // was read. A plain mean would give (10 * 100 + 10000) / 11 = 1000 instead of 100.
    for (int at = 0; at < 11; at++) {
        for (int32_t outlier : {10000, -10000}) {
            SCOPED_TRACE(testing::Message() << outlier << " at " << at);
            std::vector<int32_t> samples(11, 100);
            samples[at] = outlier;
            sensor(samples);
            EXPECT_EQ(call(), 100);
        }
    }
}

TEST_F(Proximity, FailedReadCountsAsZeroAndShortReadKeepsOnlyItsBytes)
{
    // Four low and four high samples fill the two ends, so the three odd reads land in the middle
    // and the mean is exactly their value. A failed read that kept the -1000 before it would pull
    // the mean to -1000 instead of 0. The two-byte case needs 100000 as its high samples, because
    // 0xFFFF is 65535 and would sort above 1000.
    const struct { const char *what; std::vector<Read> reads; jint mean; } cases[] = {
        {"three failed reads in the middle",
         {sample(-1000), sample(-1000), sample(-1000), sample(-1000), failed(), failed(),
          failed(), sample(1000), sample(1000), sample(1000), sample(1000)}, 0},
        {"one byte delivered",
         {sample(-1000), sample(-1000), sample(-1000), sample(-1000), partial({0x10}),
          partial({0x10}), partial({0x10}), sample(1000), sample(1000), sample(1000),
          sample(1000)}, 0x10},
        // The missing high bytes are zero, not the sign of the bytes read.
        {"two bytes of all ones",
         {sample(-1000), sample(-1000), sample(-1000), sample(-1000), partial({0xFF, 0xFF}),
          partial({0xFF, 0xFF}), partial({0xFF, 0xFF}), sample(100000), sample(100000),
          sample(100000), sample(100000)}, 0xFFFF},
        {"end of file at every read", std::vector<Read>(11, partial({})), 0},
        {"every read failing", std::vector<Read>(11, failed()), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sensor(c.reads);
        EXPECT_EQ(call(), c.mean);
        // A failed or short read uses up one of the eleven turns: it is not repeated, and it does
        // not end the call early.
        EXPECT_EQ(ops(NODE), ONE_CALL);
        EXPECT_EQ(fb_open_count(NODE), 0);
    }
}

TEST_F(Proximity, NodeThatWillNotOpenIsReportedOnStandardErrorAndGivesMinusOne)
{
    // Access 0 leaves the node unregistered, so the open finds no such file; a write-only node
    // refuses the read-only open. The expected text is the path, a colon and the system's message
    // for the error.
    const struct { const char *what; unsigned access; const char *report; } cases[] = {
        {"missing", 0, "/dev/proximity: No such file or directory\n"},
        {"refused", FB_W, "/dev/proximity: Permission denied\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fb_reset();
        if (c.access)
            fb_node(NODE, c.access);
        // Starts at 0 so that the -1 checked below must have come from the call, which runs inside
        // the capture of standard error.
        jint r = 0;
        EXPECT_EQ(bridge_test::stderr_of([&] { r = call(); }), c.report);
        EXPECT_EQ(r, -1);
        // No read, nothing to close.
        EXPECT_EQ(ops(NODE), c.access ? Ops{FB_OPEN} : Ops{});
    }
}

} // namespace
