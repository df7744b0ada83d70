// libSerialLine on real pseudo-terminals: the library opens the slave by
// its path and the test plays the far end on the master.  No emulated
// board is loaded, so the suite runs under AddressSanitizer as well; the
// libc calls the library makes are logged on their way to libc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_test.h"
#include "libc_calls.h"
#include "testkit.h"
#include "timer_signal.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Names = std::vector<std::string>;
using Calls = std::vector<std::string>;
using libc_calls::Call;

using OpenFn = jint(JNIEnv *, jobject, jstring, jstring, jint, jint);
using FdFn = jint(JNIEnv *, jobject, jint);
using WriteFn = jint(JNIEnv *, jobject, jint, jstring, jint);
using ReadFn = jstring(JNIEnv *, jobject, jint, jint);
using BinFn = jint(JNIEnv *, jobject, jint, jcharArray, jint);

// O_RDWR (2) with O_NOCTTY (0x100), spelled as a number so that the flags seen in the call are
// compared with a fixed value and not with this build's headers.
constexpr int READ_WRITE_NO_CTTY = 0x102;
// TCFLSH. With the argument 0 (TCIFLUSH) it drops received input only, which EverySpeed checks.
constexpr unsigned long REQUEST_FLUSH = 0x540B;
// TCSETS, the request that applies the new settings at once, without waiting for output to drain
// or flushing input.
constexpr unsigned long REQUEST_SET = 0x5402;
constexpr uint32_t CONTROL = 0x8B0;        // CS8 | CREAD | CLOCAL
// Cleared in the low byte are the bits 0x1B: ISIG, ICANON, ECHO and ECHOE. So input arrives
// without waiting for a line end, control characters raise no signal and nothing is echoed to the
// master.
constexpr uint32_t LOCAL = 0xFFFEFFE4;     // what the library writes
// Differs from LOCAL in the single bit 0x10000. The carriage return test sets this word itself to
// show what the bit changes.
constexpr uint32_t AS_WRITTEN = 0xFFFFFFE4; // the word with EXTPROC set

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// The kernel's termios record, as TCSETS takes it and TCGETS gives it.
struct Record {
    // The order and widths must stay as the kernel has them, because records are compared as raw
    // bytes.
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t line;
    uint8_t cc[19];
};
// Four words of 4 bytes, 1 byte and 19 bytes make 36 with no padding, so a bytewise comparison in
// bytes_of sees no undefined gaps.
static_assert(sizeof(Record) == 36, "the kernel's termios");

// Builds the complete record that open should set for a speed code. The rest stays zero, so oflag
// 0 means no output processing and cc has only three entries filled.
Record expected(uint32_t code, uint8_t vtime, uint8_t vmin)
{
    Record r{};
    // IGNPAR (0x4) with ICRNL (0x100). ICRNL is why a received carriage return reaches the reader
    // as a line feed.
    r.iflag = 0x104;
    r.cflag = code | CONTROL;
    r.lflag = LOCAL;
    // The slots are VEOF (4, Ctrl-D), VTIME (5) and VMIN (6). VTIME counts tenths of a second.
    r.cc[4] = 4;
    r.cc[5] = vtime;
    r.cc[6] = vmin;
    return r;
}

Record record_of(const Bytes &b)
{
    Record r{};
    EXPECT_EQ(b.size(), sizeof r);
    // The size check above does not stop the test, so the copy takes the smaller size. A short log
    // entry leaves the remaining fields zero and is not read past its end.
    std::memcpy(&r, b.data(), b.size() < sizeof r ? b.size() : sizeof r);
    return r;
}

Bytes bytes_of(const Record &r)
{
    auto p = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(p, p + sizeof r);
}

Record settings(int fd)
{
    // Keeps the test's own request out of a Log that may be open around the call, so that call
    // lists hold only what the library did.
    libc_calls::Unlogged mine;
    Record r;
    // Filled with a pattern that is not zero, so a field the kernel left unwritten cannot pass for
    // a zero setting.
    std::memset(&r, 0xA5, sizeof r);
    EXPECT_EQ(ioctl(fd, TCGETS, &r), 0);
    return r;
}

// A pseudo-terminal: the library opens the slave by its path; the test
// is the far end on the master.
class Pty {
public:
    Pty()
    {
        // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        // Each step needs the one before: the slave can be opened only after grantpt and unlockpt.
        // A constructor cannot use the ASSERT macros, and no test means anything without the pty,
        // so a failure ends the process.
        if (master_ < 0 || grantpt(master_) || unlockpt(master_) ||
            ptsname_r(master_, path_, sizeof path_))
            std::abort();
    }
    // In the Serial fixture this runs after TearDown, so the slave's descriptors are closed before
    // the master goes away.
    ~Pty() { ::close(master_); }
    // A copy would close the same master a second time.
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const char *path() const { return path_; }

    void send(const Bytes &b)
    {
        libc_calls::Unlogged mine;
        // A failed ASSERT returns from send only, not from the calling test. The whole of b must
        // go out in one write.
        ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    void send(const std::string &s) { send(bytes(s)); }

    // What the slave's holder wrote: n bytes, or what came in 5 s.
    Bytes take(size_t n)
    {
        // Collects reads until n bytes are there. A read takes up to 4096 bytes, so the result can
        // be longer than n; callers compare the whole result, and stray extra output then shows as
        // a mismatch.
        libc_calls::Unlogged mine;
        Bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            // Waits in slices of 50 ms so that the 5 s limit is looked at between them and a
            // library that sent too little cannot hang the suite.
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1 || !(p.revents & POLLIN))
                continue;
            uint8_t buf[4096];
            ssize_t got = ::read(master_, buf, sizeof buf);
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

private:
    int master_;
    char path_[64];
};

// Bytes waiting for the reader of fd.
int waiting(int fd)
{
    libc_calls::Unlogged mine;
    // Starts at -1 so that a failed request cannot be mistaken for an empty queue.
    int n = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return n;
}

// Until n bytes sent to the master are waiting for fd's reader.
void arrived(int fd, int n)
{
    // Looks once a millisecond, 5000 times at most. Tests call this before reading because a write
    // to the master need not be visible to the slave's reader at once.
    for (int i = 0; i < 5000 && waiting(fd) < n; i++)
        usleep(1000);
    // Exact, not at least: surplus bytes would upset the counts a test goes on to check. In
    // canonical mode FIONREAD counts only completed lines, so a sent line without its end would
    // not be seen here.
    ASSERT_EQ(waiting(fd), n);
}

// What the terminal layer here keeps of a record: set and read back on a
// pty of its own.
Record kept(const Record &r)
{
    libc_calls::Unlogged mine;
    // A pty of its own, so that trying the record out cannot disturb the settings or the input of
    // the line under test.
    Pty scratch;
    int fd = ::open(scratch.path(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, TCSETS, &r), 0);
    Record back = settings(fd);
    ::close(fd);
    return back;
}

// The text handed to open, and the bits it must become in c_cflag. Codes up to 15 fit the low four
// bits; from 57600 on the extension bit 0x1000 is added, so 115200 is 0x1002.
struct Speed {
    const char *text;
    uint32_t code;
};
// Found by GoogleTest through its argument type, so a failing parameter is shown as its speed and
// not as raw bytes with a pointer in them.
void PrintTo(const Speed &s, std::ostream *os) { *os << '"' << s.text << '"'; }
// The speeds open accepts. Others get -2, even ones termios knows, such as 50, 75 and 1000000.
const Speed SPEEDS[] = {
    {"110", 3},          {"134", 4},          {"150", 5},          {"200", 6},
    {"300", 7},          {"600", 8},          {"1200", 9},         {"1800", 10},
    {"2400", 11},        {"4800", 12},        {"9600", 13},        {"19200", 14},
    {"38400", 15},       {"57600", 0x1001},   {"115200", 0x1002},  {"230400", 0x1003},
    {"460800", 0x1004},  {"500000", 0x1005},  {"576000", 0x1006},  {"921600", 0x1007},
};

// The library as the app loads it, a stand-in JVM and a pty; every
// descriptor the library hands out is closed after the test.
class Serial : public ::testing::Test {
protected:
    testkit::Jvm jvm;
    testkit::Jvm opener; // port()'s, so jvm sees only the call under test
    // Must stay declared above the function pointers: members are initialised in order of
    // declaration, and each pointer is looked up in lib.
    testkit::Library lib{"SerialLine"};
    Pty pty;

    OpenFn *open_ = lib.fn<OpenFn>("Java_com_SerialLine_SerialLine_open");
    FdFn *close_ = lib.fn<FdFn>("Java_com_SerialLine_SerialLine_close");
    WriteFn *write_ = lib.fn<WriteFn>("Java_com_SerialLine_SerialLine_write");
    ReadFn *read_ = lib.fn<ReadFn>("Java_com_SerialLine_SerialLine_read");
    BinFn *writebin_ = lib.fn<BinFn>("Java_com_SerialLine_SerialLine_writebin");
    BinFn *readbin_ = lib.fn<BinFn>("Java_com_SerialLine_SerialLine_readbin");
    FdFn *is_input_ = lib.fn<FdFn>("Java_com_SerialLine_SerialLine_isInput");

    // Descriptors for TearDown to close. A test that closes one itself must take it out of here
    // first, as the close test does.
    std::vector<int> held_;

    void TearDown() override
    {
        for (int fd : held_)
            ::close(fd);
    }

    jint open_port(jstring path, jstring speed, jint vtime = 0, jint vmin = 0)
    {
        // Only results from 0 up are held; -1 and -2 are error codes and no descriptors.
        jint fd = open_(jvm.env(), jvm.thiz(), path, speed, vtime, vmin);
        if (fd >= 0)
            held_.push_back(fd);
        return fd;
    }
    jint open_port(const char *path, const char *speed, jint vtime = 0, jint vmin = 0)
    {
        return open_port(jvm.string(path), jvm.string(speed), vtime, vmin);
    }
    // The pty at 115200.
    int port(jint vtime = 0, jint vmin = 0)
    {
        // The open made here is setting up and not under test. Neither its libc calls nor its JNI
        // calls, which go to opener, show in what a test counts.
        libc_calls::Unlogged mine;
        int fd = open_(opener.env(), opener.thiz(), opener.string(pty.path()),
                       opener.string("115200"), vtime, vmin);
        EXPECT_GE(fd, 0);
        held_.push_back(fd);
        return fd;
    }
    // A descriptor that is not open.
    int closed_fd()
    {
        // Gives a number that was open a moment ago. The kernel hands out the lowest free number,
        // so it must be used before anything else opens a descriptor, or it would name that
        // instead.
        libc_calls::Unlogged mine;
        int fd = ::open("/dev/null", O_RDONLY);
        ::close(fd);
        return fd;
    }

    // read's string, as the bytes the library gave NewStringUTF.
    std::string read_text(int fd, jint count)
    {
        // Remembering the count proves that this call made exactly one string, so the last entry
        // read below belongs to it and is no leftover from an earlier read.
        size_t made = jvm.made().size();
        jstring s = read_(jvm.env(), jvm.thiz(), fd, count);
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(jvm.made().size(), made + 1);
        return jvm.made().empty() ? "" : jvm.made().back();
    }
    jint write_text(int fd, jstring s, jint count)
    {
        return write_(jvm.env(), jvm.thiz(), fd, s, count);
    }
    jint readbin(int fd, jcharArray a, jint count)
    {
        return readbin_(jvm.env(), jvm.thiz(), fd, a, count);
    }
    jint writebin(int fd, jcharArray a, jint count)
    {
        return writebin_(jvm.env(), jvm.thiz(), fd, a, count);
    }
    jint is_input(int fd) { return is_input_(jvm.env(), jvm.thiz(), fd); }
    jint close_port(int fd) { return close_(jvm.env(), jvm.thiz(), fd); }
};

// ---- open

// Where this terminal layer cannot hold a setting (qemu-arm 7.2 turns
// speeds above 460800 into B0 and keeps only the local flags it knows),
// the read-backs below compare with what it keeps; these two say so by
// their names when skipped.  Everything else it must keep.
TEST(TerminalLayer, HoldsEverySpeedOfTheTable)
{
    std::string lost;
    for (const Speed &s : SPEEDS) {
        // 7 and 3 are two different values that are not zero, so lost or swapped VTIME and VMIN
        // would show.
        Record want = expected(s.code, 7, 3);
        Record got = kept(want);
        EXPECT_EQ(got.iflag, want.iflag);
        EXPECT_EQ(got.oflag, want.oflag);
        EXPECT_EQ(got.line, want.line);
        EXPECT_EQ(Bytes(got.cc, got.cc + 19), Bytes(want.cc, want.cc + 19));
        // Only c_cflag may differ, and only for a speed above 460800. The speeds lost are
        // collected, so the loop goes through the whole table before the test reports itself
        // skipped.
        if (got.cflag != want.cflag) {
            EXPECT_GT(std::stoul(s.text), 460800u) << "no layer loses this speed";
            lost += std::string(" ") + s.text;
        }
    }
    if (!lost.empty())
        GTEST_SKIP() << "this terminal layer holds speed" << lost
                     << " as B0 (qemu-arm 7.2 has none above 460800): their read-backs are not checked";
}

TEST(TerminalLayer, HoldsEveryBitOfTheLocalFlags)
{
    // Code 13 is 9600, a speed the emulated layer keeps too, so only the local flags are in
    // question here.
    uint32_t got = kept(expected(13, 0, 0)).lflag;
    // The flags Linux defines (ISIG to EXTPROC) come back in every layer.
    constexpr uint32_t DEFINED = 0x1DFFF;
    // DEFINED covers bits 0 to 16 without 0x2000. Masked with it, LOCAL gives 0xDFE4, and that
    // much has to survive in any layer.
    EXPECT_EQ(got & DEFINED, LOCAL & DEFINED);
    if (got != LOCAL)
        GTEST_SKIP() << "this terminal layer keeps c_lflag 0x" << std::hex << LOCAL << " as 0x"
                     << got << " (qemu-arm keeps only the flags it knows): the word's other "
                                "bits are not read back";
}

// Adds a parameter to the Serial fixture, so each speed runs with a fresh library, JVM and pty.
class EverySpeed : public Serial, public ::testing::WithParamInterface<Speed> {};

TEST_P(EverySpeed, FlushesThenSetsTheWholeRecordWhichReadsBack)
{
    const Speed s = GetParam();
    // Made here and not by the overload that takes C strings, so that both strings exist before
    // the log opens.
    jstring path = jvm.string(pty.path());
    jstring speed = jvm.string(s.text);
    jint fd;
    std::vector<Call> calls;
    {
        // The log covers the open alone; the entries are copied out before it ends, and the
        // read-backs below stay out of it.
        libc_calls::Log log;
        fd = open_port(path, speed, 7, 3);
        calls = log.calls();
    }
    ASSERT_GE(fd, 0);
    // Fatal, because the lines below index the entries.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "open");
    EXPECT_EQ(calls[0].path, pty.path());
    EXPECT_EQ(calls[0].flags, READ_WRITE_NO_CTTY);
    EXPECT_EQ(calls[0].result, fd);
    // Input discarded first, then the settings, on that descriptor.
    EXPECT_EQ(calls[1].name, "ioctl");
    EXPECT_EQ(calls[1].fd, fd);
    EXPECT_EQ(calls[1].request, REQUEST_FLUSH);
    // 0 is TCIFLUSH: received input is dropped and pending output left alone.
    EXPECT_EQ(calls[1].arg, 0u);
    EXPECT_EQ(calls[2].name, "ioctl");
    EXPECT_EQ(calls[2].fd, fd);
    EXPECT_EQ(calls[2].request, REQUEST_SET);
    const Record want = expected(s.code, 7, 3);
    // Compares the 36 bytes handed to the kernel, which holds even where the terminal layer would
    // not keep them all.
    EXPECT_EQ(calls[2].data, bytes_of(want));
    // Both strings are obtained before either is released, and both are given back.
    EXPECT_EQ(jvm.calls(), (Calls{"GetStringUTFChars", "GetStringUTFChars",
                                  "ReleaseStringUTFChars", "ReleaseStringUTFChars"}));
    EXPECT_EQ(jvm.outstanding(), 0);

    // Field by field, as the line holds them.
    const Record back = settings(fd);
    // The same record tried on another pty. The speed and local flags are compared with this
    // because a layer may drop bits of them; the other fields must read back as written.
    const Record keeps = kept(want);
    EXPECT_EQ(back.iflag, 0x104u);
    EXPECT_EQ(back.oflag, 0u);
    EXPECT_EQ(back.cflag, keeps.cflag);
    EXPECT_EQ(back.lflag, keeps.lflag);
    EXPECT_EQ(back.line, 0);
    EXPECT_EQ(Bytes(back.cc, back.cc + 19), Bytes(want.cc, want.cc + 19));
}

INSTANTIATE_TEST_SUITE_P(Table, EverySpeed, ::testing::ValuesIn(SPEEDS),
                         [](const ::testing::TestParamInfo<Speed> &i) {
                             // Test names may hold only letters, digits and underscores, which the
                             // table's plain numbers satisfy, as in at_9600.
                             return std::string("at_") + i.param.text;
                         });

TEST_F(Serial, SpeedTextIsTheNumberAtItsStart)
{
    // White space and one sign may come before the digits, and what follows them is ignored:
    // "57600.5" is 57600 and "000110" is 110.
    const Speed accepted[] = {
        {"  9600 baud", 13}, {"\t115200\n", 0x1002}, {"+921600", 0x1007},
        {"000110", 3},       {"57600.5", 0x1001},
        {" \t\n\v\f\r300", 7},                 // every white space
        {"0000000000000000000000009600", 13},   // zeros first: no overflow
        // A sign negates within 32 bits, as the board's conversion does:
        // 2^32 - 4294957696 is 9600.
        {"-4294957696", 13},
    };
    for (const Speed &s : accepted) {
        SCOPED_TRACE(s.text);
        libc_calls::Log log;
        jint fd = open_port(pty.path(), s.text);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(log.names(), (Names{"open", "ioctl", "ioctl"}));
        // Entry 2 is the request that sets the record. Entry 1 is the flush and carries none.
        EXPECT_EQ(record_of(log.calls()[2].data).cflag, s.code | CONTROL);
    }
}

TEST_F(Serial, SpeedOutsideTheTableClosesWhatItOpenedAndGivesMinusTwo)
{
    // The first row has numbers missing from the table and texts without digits. "-9600" wraps to
    // 4294957696 within 32 bits, which is no speed either.
    const char *refused[] = {
        "0", "50", "75", "1000000", "abc", "", "  ", "-9600", "9601",
        // No digits: a sign alone, or apart from them; no hexadecimal.
        "-", "+", "- 9600", "+-9600", "0x2580",
        // Beyond 32 bits: the board's conversion would cut these down to
        // 9600 (2^32 + 9600, and minus 2^64 - 9600); here no speed.
        "4294976896", "-18446744073709542016", "18446744073709561216",
        "4294967295", "99999999999999999999999999999",
    };
    for (const char *speed : refused) {
        SCOPED_TRACE(speed);
        std::vector<Call> calls;
        // Captures what the library prints while the lambda runs. The call list is copied to the
        // outer variable because the log ends with the lambda.
        std::string err = bridge_test::stderr_of([&] {
            libc_calls::Log log;
            EXPECT_EQ(open_port(pty.path(), speed), -2);
            calls = log.calls();
        });
        // No request reached the line, and nothing was said.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].name, "open");
        EXPECT_GE(calls[0].result, 0);
        EXPECT_EQ(calls[1].name, "close");
        EXPECT_EQ(calls[1].fd, calls[0].result);
        EXPECT_EQ(calls[1].result, 0);
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(Serial, VtimeAndVminKeepTheirLowEightBits)
{
    // The values are cut to a byte: 300 is 256 + 44 and gives 44, 256 gives 0, and -1 gives 255.
    // Each pair has different values in the two slots except 256 and 256.
    struct {
        jint vtime, vmin;
        uint8_t cc_vtime, cc_vmin;
    } cases[] = {
        {300, -1, 44, 255}, {256, 256, 0, 0}, {-1, 300, 255, 44}, {10, 1, 10, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vtime);
        libc_calls::Log log;
        jint fd = open_port(pty.path(), "9600", c.vtime, c.vmin);
        ASSERT_EQ(log.names(), (Names{"open", "ioctl", "ioctl"}));
        EXPECT_EQ(log.calls()[2].data, bytes_of(expected(13, c.cc_vtime, c.cc_vmin)));
        Record back = settings(fd);
        EXPECT_EQ(back.cc[5], c.cc_vtime);
        EXPECT_EQ(back.cc[6], c.cc_vmin);
    }
}

TEST_F(Serial, InputWaitingBeforeTheOpenIsDiscarded)
{
    // Another holder sees the old input complete a line, so it is there.
    int other = ::open(pty.path(), O_RDWR | O_NOCTTY);
    // This holder keeps the pty's default canonical mode, where the queue counts only once a line
    // is complete. ICRNL turns the "\r" into the line end, so 5 letters and 1 make the 6 awaited
    // below.
    ASSERT_GE(other, 0);
    pty.send("stale\r");
    arrived(other, 6);

    int fd = port();
    // The flush in open works on the terminal's queue, which both holders share, so the old line
    // is gone.
    EXPECT_EQ(waiting(fd), 0);
    pty.send("fresh");
    // "fresh" has no line end. It can be read all the same because open switched canonical mode
    // off.
    arrived(fd, 5);
    EXPECT_EQ(read_text(fd, 100), "fresh");
    ::close(other);
}

TEST_F(Serial, UnopenablePathGivesMinusOneAndThePerrorLineWhateverTheSpeed)
{
    // Opening a directory for writing fails with EISDIR, which gives a second error besides a
    // missing path.
    const struct {
        const char *path;
        int err;
    } paths[] = {{"/nonexistent/ttyS9", ENOENT}, {"/", EISDIR}};
    for (const auto &p : paths) {
        // The speed is not looked at until the path has opened, so even "abc" gives -1 here and
        // not -2.
        for (const char *speed : {"115200", "1000000", "abc"}) {
            SCOPED_TRACE(std::string(p.path) + " " + speed);
            std::vector<Call> calls;
            std::string err = bridge_test::stderr_of([&] {
                libc_calls::Log log;
                EXPECT_EQ(open_port(p.path, speed), -1);
                calls = log.calls();
            });
            EXPECT_EQ(err, std::string(p.path) + ": " + strerror(p.err) + "\n");
            // Nothing was opened, so neither a request nor a close may follow.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, "open");
            EXPECT_EQ(calls[0].err, p.err);
        }
    }
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(Serial, NodeThatIsNoTerminalIsHandedOverAllTheSame)
{
    libc_calls::Log log;
    jint fd = open_port("/dev/null", "9600");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(log.names(), (Names{"open", "ioctl", "ioctl"}));
    // Both requests fail on /dev/null and open ignores that: the caller gets the descriptor and no
    // sign that the settings were not applied.
    EXPECT_EQ(log.calls()[1].err, ENOTTY);
    EXPECT_EQ(log.calls()[2].err, ENOTTY);
    // F_GETFD fails only on a number that is not open, so this shows the descriptor was not closed
    // after the failed requests.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
}

TEST_F(Serial, PathOrSpeedWithoutCharactersOpensNothing)
{
    // The path's characters are fetched before the speed is looked at. A null or refused speed
    // must therefore still release the path, while a null path makes no JNI call.
    struct {
        const char *what;
        bool null_path, null_speed;
        int fail; // which GetStringUTFChars yields nothing: 1st, 2nd, or none
        Calls jni;
    } cases[] = {
        {"null path", true, false, 0, {}},
        {"null speed", false, true, 0, {"GetStringUTFChars", "ReleaseStringUTFChars"}},
        {"path refused", false, false, 1, {"GetStringUTFChars"}},
        {"speed refused", false, false, 2,
         {"GetStringUTFChars", "GetStringUTFChars", "ReleaseStringUTFChars"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A JVM for each case, so the call list and a pending exception from one case do not reach
        // the next.
        testkit::Jvm vm;
        jstring path = c.null_path ? nullptr : vm.string(pty.path());
        jstring speed = c.null_speed ? nullptr : vm.string("9600");
        // The argument is the number of fetches that still succeed: 0 fails the path's, 1 lets the
        // path through and fails the speed's.
        if (c.fail)
            vm.fail_next_chars(c.fail - 1);
        libc_calls::Log log;
        EXPECT_EQ(open_(vm.env(), vm.thiz(), path, speed, 0, 0), -1);
        EXPECT_TRUE(log.calls().empty());
        EXPECT_EQ(vm.calls(), c.jni);
        // A null argument gives -1 with no exception. A refused fetch leaves the VM's own
        // exception pending for the Java caller.
        EXPECT_EQ(vm.exception_pending(), c.fail != 0);
        EXPECT_EQ(vm.outstanding(), 0);
    }
}

// ---- read

TEST_F(Serial, ReadGivesTheTextUpToTheFirstZeroByte)
{
    int fd = port();
    // Lengths are given for the texts with a zero byte, since a plain literal would end there.
    const struct {
        std::string sent, got;
    } cases[] = {
        {"hello", "hello"},
        {std::string("A\0B", 3), "A"},
        {std::string("\0ABC", 4), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.got);
        pty.send(c.sent);
        arrived(fd, static_cast<int>(c.sent.size()));
        libc_calls::Log log;
        // The read takes the bytes after the zero too, and they are lost to the caller: the "B" of
        // the second case does not turn up in the third.
        EXPECT_EQ(read_text(fd, 2999), c.got);
        ASSERT_EQ(log.names(), Names{"read"});
        EXPECT_EQ(log.calls()[0].count, 2999);
        EXPECT_EQ(text(log.calls()[0].data), c.sent);
    }
    EXPECT_EQ(jvm.calls(), Calls(3, "NewStringUTF"));
}

TEST_F(Serial, ReadGivesTheEmptyStringForNoCountATimeOutAndAFailure)
{
    // With VMIN 0 a read returns as soon as a byte is there, or with nothing after VTIME, here 1
    // for 100 ms.
    int fd = port(1, 0); // a tenth of a second, no byte needed
    pty.send("kept");
    arrived(fd, 4);
    // A count below zero is treated as 0. The read call is still made with count 0, and it takes
    // nothing from the queue.
    for (jint count : {0, -5, INT_MIN}) {
        SCOPED_TRACE(count);
        libc_calls::Log log;
        EXPECT_EQ(read_text(fd, count), "");
        ASSERT_EQ(log.names(), Names{"read"});
        EXPECT_EQ(log.calls()[0].count, 0);
    }
    // Shows that the three reads above left the input in place.
    EXPECT_EQ(read_text(fd, 4), "kept");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_text(fd, 10), "");
    // The limit is 100 ms; 90 leaves room for the coarseness of the terminal's timer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    int gone = closed_fd();
    libc_calls::Log log;
    // A failure looks the same to the caller as a time-out: an empty string, with no exception or
    // code.
    EXPECT_EQ(read_text(gone, 10), "");
    ASSERT_EQ(log.names(), Names{"read"});
    EXPECT_EQ(log.calls()[0].err, EBADF);
}

TEST_F(Serial, ReadCountIsHeldToTheBuffer)
{
    int fd = port();
    // 3100 is 2999 and 101, so the first read fills up to the limit and the second gets the
    // remainder. No byte is lost between them.
    pty.send(std::string(3100, 'x'));
    arrived(fd, 3100);
    libc_calls::Log log;
    EXPECT_EQ(read_text(fd, 100000), std::string(2999, 'x'));
    EXPECT_EQ(read_text(fd, INT_MAX), std::string(101, 'x'));
    ASSERT_EQ(log.names(), (Names{"read", "read"}));
    EXPECT_EQ(log.calls()[0].count, 2999);
    EXPECT_EQ(log.calls()[1].count, 2999);
}

TEST_F(Serial, ReadHandsTheVmOnlyModifiedUtf8)
{
    // Each invalid byte is replaced on its own, so a sequence cut short after two bytes yields two
    // of these.
    const std::string R = "\xEF\xBF\xBD"; // U+FFFD
    const struct {
        // Modified UTF-8 differs from the standard form in two ways. U+0000 is the pair C0 80, and
        // characters beyond U+FFFF are a surrogate pair of three bytes each, so four received
        // bytes become six. Bytes already in that form pass unchanged.
        std::string sent, text;
    } cases[] = {
        {"h\xC3\xA9llo \xE2\x82\xAC", "h\xC3\xA9llo \xE2\x82\xAC"},
        {"\xC3\x28", R + "("},
        {"ab\xE2\x82", "ab" + R + R},
        {"\x80", R},
        {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"}, // the pair for U+1F600
        // What this library's write sends for U+0000 and for U+1F600.
        {"\xC0\x80", "\xC0\x80"},
        {"\xED\xA0\xBD\xED\xB8\x80", "\xED\xA0\xBD\xED\xB8\x80"},
        {"\xED\xA0\x80x", R + R + R + "x"}, // a lone surrogate
        {"\xC1\xBF\xE0\x80\x80", R + R + R + R + R}, // overlong forms
        {"\xF4\x90\x80\x80\xF8", R + R + R + R + R}, // beyond U+10FFFF
        {"\xC0\x81", R + R},
        // One invalid byte among a machine word's worth and more of ASCII:
        // the check looks at the bytes a word at a time, the last few alone.
        {"\x80" + std::string(40, 'a'), R + std::string(40, 'a')},
        {std::string(40, 'a') + "\x80", std::string(40, 'a') + R},
    };
    int fd = port();
    for (const auto &c : cases) {
        // Printed as byte values, because many of these strings are not valid text.
        SCOPED_TRACE(::testing::PrintToString(bytes(c.sent)));
        pty.send(c.sent);
        arrived(fd, static_cast<int>(c.sent.size()));
        EXPECT_EQ(read_text(fd, 2999), c.text);
    }
    // The VM sees the character the four bytes stood for.
    pty.send("\xF0\x9F\x98\x80");
    arrived(fd, 4);
    EXPECT_EQ(jvm.text(read_(jvm.env(), jvm.thiz(), fd, 4)), u"\U0001F600");
}

// The text is looked at a block of machine words at a time, then byte by
// byte: one invalid byte at each place of the first blocks and of the
// tail, for 64-bit words (two blocks) and 32-bit ones (four).
TEST_F(Serial, ReadReplacesAnInvalidByteWhereverItStandsInALongRead)
{
    // 69 bytes: 64 are two blocks of four 8-byte words, or four blocks of four 4-byte words, and 5
    // are left for the byte by byte tail.
    constexpr size_t LENGTH = 2 * 4 * 8 + 5;
    const std::string R = "\xEF\xBF\xBD"; // U+FFFD
    std::string plain;
    // Neighbouring characters differ, so a shifted or doubled one shows. The range starts at '!'
    // and so has no zero byte and no carriage return, both of which read would change.
    for (size_t i = 0; i < LENGTH; i++)
        plain += static_cast<char>('!' + i % 90);
    int fd = port();
    for (size_t at = 0; at < LENGTH; at++) {
        SCOPED_TRACE("the invalid byte at " + std::to_string(at));
        std::string sent = plain;
        // 0x80 has only the top bit set and 0xFF has all of them. Alternating tries both patterns,
        // though each place gets one of them.
        sent[at] = at % 2 ? '\x80' : '\xFF';
        pty.send(sent);
        arrived(fd, static_cast<int>(LENGTH));
        EXPECT_EQ(read_text(fd, 2999), plain.substr(0, at) + R + plain.substr(at + 1));
    }
}

TEST_F(Serial, ReadOfAFullCountOfInvalidBytesFitsItsText)
{
    int fd = port();
    // The largest growth there is: each byte becomes three, so 2999 bytes read need 8997 bytes of
    // text and a terminator.
    std::string want;
    for (int i = 0; i < 2999; i++)
        want += "\xEF\xBF\xBD";
    for (char b : {'\xFF', '\x80'}) {
        pty.send(std::string(2999, b));
        arrived(fd, 2999);
        EXPECT_EQ(read_text(fd, 2999), want);
    }
}

TEST_F(Serial, ReceivedCarriageReturnArrivesAsLineFeed)
{
    int fd = port();
    // 0x10000 is EXTPROC. It has to be off for the kernel to apply ICRNL to input.
    EXPECT_EQ(settings(fd).lflag & 0x10000, 0u);
    pty.send("a\rb");
    arrived(fd, 3);
    EXPECT_EQ(read_text(fd, 10), "a\nb");

    pty.send("\r");
    arrived(fd, 1);
    jcharArray a = jvm.chars({0, 0});
    // The translation happens in the terminal, so binary reads see it as well: one element is 0x0A
    // and the second is untouched.
    EXPECT_EQ(readbin(fd, a, 2), 1);
    EXPECT_EQ(jvm.elements(a), (std::vector<jchar>{0x0A, 0}));

    // The word as first written, EXTPROC set: this kernel leaves CR as it is.
    Record with_extproc = settings(fd);
    // The test makes this change itself on the library's descriptor; only the local flags differ
    // from what open set.
    with_extproc.lflag = AS_WRITTEN;
    ASSERT_EQ(ioctl(fd, TCSETS, &with_extproc), 0);
    // Fatal, because in a layer that dropped the bit the read below would prove nothing.
    ASSERT_NE(settings(fd).lflag & 0x10000, 0u);
    pty.send("\r");
    arrived(fd, 1);
    EXPECT_EQ(read_text(fd, 10), "\r");
}

// ---- readbin

TEST_F(Serial, ReadbinWidensEachByteAndLeavesTheRestOfTheArray)
{
    int fd = port();
    // The first two bytes have the top bit set and would become 0xFFFF and 0xFF80 if they were
    // widened as signed. The zero is data here and does not end the input as it does in read.
    pty.send(Bytes{0xFF, 0x80, 0x41, 0x00});
    arrived(fd, 4);
    // A filler that no received byte can produce, so elements the call did not write can be told
    // apart.
    jcharArray a = jvm.chars(std::vector<jchar>(8, 0xBEEF));
    libc_calls::Log log;
    EXPECT_EQ(readbin(fd, a, 8), 4);
    EXPECT_EQ(jvm.elements(a), (std::vector<jchar>{0x00FF, 0x0080, 0x0041, 0x0000, 0xBEEF,
                                                   0xBEEF, 0xBEEF, 0xBEEF}));
    ASSERT_EQ(log.names(), Names{"read"});
    EXPECT_EQ(log.calls()[0].count, 8);
    // The length is asked first, because the count must be held to it before anything is read.
    EXPECT_EQ(jvm.calls(), (Calls{"GetArrayLength", "GetCharArrayElements",
                                  "ReleaseCharArrayElements"}));
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(Serial, EveryByteValueArrivesUnchangedButCarriageReturn)
{
    int fd = port();
    Bytes all;
    std::vector<jchar> want;
    // Includes the interrupt and end-of-file characters and XON and XOFF. They arrive as data
    // because signals, canonical mode and flow control are off in the record open sets.
    for (int b = 0; b < 256; b++) {
        all.push_back(static_cast<uint8_t>(b));
        want.push_back(b == '\r' ? '\n' : static_cast<jchar>(b));
    }
    pty.send(all);
    arrived(fd, 256);
    jcharArray a = jvm.chars(std::vector<jchar>(256, 0xBEEF));
    EXPECT_EQ(readbin(fd, a, 256), 256);
    EXPECT_EQ(jvm.elements(a), want);
}

TEST_F(Serial, ReadbinWithNoCountOrAFailedReadLeavesTheArrayAlone)
{
    int fd = port();
    pty.send("zz");
    arrived(fd, 2);
    const std::vector<jchar> before = {1, 2, 3};
    jcharArray a = jvm.chars(before);
    // Counts below zero become 0. The read is still made, and 0 comes back, not an error.
    for (jint count : {0, -1, INT_MIN}) {
        SCOPED_TRACE(count);
        libc_calls::Log log;
        EXPECT_EQ(readbin(fd, a, count), 0);
        ASSERT_EQ(log.names(), Names{"read"});
        EXPECT_EQ(log.calls()[0].count, 0);
    }
    EXPECT_EQ(waiting(fd), 2);
    EXPECT_EQ(readbin(closed_fd(), a, 3), -1);
    EXPECT_EQ(jvm.elements(a), before);
    // Obtained and released every time all the same.
    Calls each = {"GetArrayLength", "GetCharArrayElements", "ReleaseCharArrayElements"};
    Calls four;
    for (int i = 0; i < 4; i++)
        four.insert(four.end(), each.begin(), each.end());
    EXPECT_EQ(jvm.calls(), four);
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(Serial, ReadbinCountIsHeldToTheArrayAndTheBuffer)
{
    int fd = port();
    pty.send(std::string(600, 'q'));
    arrived(fd, 600);
    const struct {
        size_t length;
        jint count;
        // The smallest of the count, the array's length and 256. Together the cases take 4 + 256 +
        // 256 + 5 + 0 = 521 of the 600 bytes sent, so each read finds enough.
        long asked;
    } cases[] = {{4, 300, 4}, {1000, 1000, 256}, {300, 257, 256}, {10, 5, 5}, {0, 9, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        jcharArray a = jvm.chars(std::vector<jchar>(c.length, 7));
        libc_calls::Log log;
        EXPECT_EQ(readbin(fd, a, c.count), c.asked);
        ASSERT_EQ(log.names(), Names{"read"});
        EXPECT_EQ(log.calls()[0].count, c.asked);
        std::vector<jchar> want(c.length, 7);
        std::fill(want.begin(), want.begin() + c.asked, jchar('q'));
        EXPECT_EQ(jvm.elements(a), want);
    }
}

TEST_F(Serial, ReadbinWithoutElementsReceivesNothing)
{
    int fd = port();
    pty.send("keep");
    arrived(fd, 4);
    {
        // A null array is refused before any JNI or libc call.
        libc_calls::Log log;
        EXPECT_EQ(readbin(fd, nullptr, 4), -1);
        EXPECT_TRUE(log.calls().empty());
        EXPECT_TRUE(jvm.calls().empty());
    }
    jcharArray a = jvm.chars({0, 0, 0, 0});
    jvm.fail_next_elements();
    libc_calls::Log log;
    EXPECT_EQ(readbin(fd, a, 4), -1);
    EXPECT_TRUE(log.calls().empty());
    EXPECT_TRUE(jvm.exception_pending());
    // No release follows, since no elements were obtained. The length had been asked before that.
    EXPECT_EQ(jvm.calls(), (Calls{"GetArrayLength", "GetCharArrayElements"}));
    // The bytes still wait for a later read.
    EXPECT_EQ(waiting(fd), 4);
    EXPECT_EQ(jvm.outstanding(), 0);
}

// ---- writebin

TEST_F(Serial, WritebinSendsTheLowEightBitsOfEachElementUnchanged)
{
    int fd = port();
    // Only the low byte is sent, so 0x1234 goes out as 0x34 and 0xFF00 as 0.
    jcharArray a = jvm.chars({0x1234, 0x00FF, 0xFF00, 0x0A41});
    libc_calls::Log log;
    EXPECT_EQ(writebin(fd, a, 4), 4);
    EXPECT_EQ(pty.take(4), (Bytes{0x34, 0xFF, 0x00, 0x41}));
    ASSERT_EQ(log.names(), Names{"write"});
    EXPECT_EQ(log.calls()[0].count, 4);
    // Here the elements are obtained before the length, the other way round from readbin.
    EXPECT_EQ(jvm.calls(), (Calls{"GetCharArrayElements", "GetArrayLength",
                                  "ReleaseCharArrayElements"}));
    EXPECT_EQ(jvm.elements(a), (std::vector<jchar>{0x1234, 0x00FF, 0xFF00, 0x0A41}));

    // No output processing: LF stays LF, every value goes out as it is.
    std::vector<jchar> all;
    Bytes want;
    for (int b = 0; b < 256; b++) {
        // The high byte is set to show that it never reaches the line.
        all.push_back(static_cast<jchar>(0xAB00 | b));
        want.push_back(static_cast<uint8_t>(b));
    }
    EXPECT_EQ(writebin(fd, jvm.chars(all), 256), 256);
    EXPECT_EQ(pty.take(256), want);
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(Serial, WritebinCountIsHeldToTheArrayAndTheBufferAndNoBytesAreStillWritten)
{
    int fd = port();
    // The same limits as for readbin: the array's length and 256. A count of 0 or less still makes
    // one write of no bytes and returns 0.
    const struct {
        size_t length;
        jint count;
        long sent;
    } cases[] = {{4, 300, 4},     {1000, 1000, 256}, {300, 257, 256},
                 {10, 0, 0},      {10, -3, 0},       {0, 5, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        jcharArray a = jvm.chars(std::vector<jchar>(c.length, 'w'));
        libc_calls::Log log;
        EXPECT_EQ(writebin(fd, a, c.count), c.sent);
        // Checked before the marker is sent, since that write goes into the same log.
        ASSERT_EQ(log.names(), Names{"write"});
        EXPECT_EQ(log.calls()[0].count, c.sent);
        // A marker behind shows that exactly those bytes went out.
        EXPECT_EQ(writebin(fd, jvm.chars({'|'}), 1), 1);
        EXPECT_EQ(text(pty.take(c.sent + 1)), std::string(c.sent, 'w') + "|");
    }
}

TEST_F(Serial, WritebinWithoutElementsSendsNothing)
{
    int fd = port();
    {
        libc_calls::Log log;
        EXPECT_EQ(writebin(fd, nullptr, 1), -1);
        EXPECT_TRUE(log.calls().empty());
        EXPECT_TRUE(jvm.calls().empty());
    }
    // Placed outside the log's block, it makes the next GetCharArrayElements give null with an
    // exception pending.
    jvm.fail_next_elements();
    {
        libc_calls::Log log;
        EXPECT_EQ(writebin(fd, jvm.chars({'x'}), 1), -1);
        EXPECT_TRUE(log.calls().empty());
        EXPECT_TRUE(jvm.exception_pending());
    }
    // Here the elements are obtained and the write itself fails. The count of outstanding buffers
    // below shows that they are released on this path as well.
    EXPECT_EQ(writebin(closed_fd(), jvm.chars({'x'}), 1), -1);
    EXPECT_EQ(jvm.outstanding(), 0);
}

// ---- write

TEST_F(Serial, WriteSendsModifiedUtf8CountedInBytes)
{
    int fd = port();
    const struct {
        std::u16string text;
        jint count;
        std::string sent;
    } cases[] = {
        {u"h\u00e9llo", 6, "h\xC3\xA9llo"},
        {u"\u00e9\u20ac", 3, "\xC3\xA9\xE2"}, // the count may cut a character
        {std::u16string(u"A\0B", 3), 4, "A\xC0\x80" "B"},
        {u"\U0001F600", 6, "\xED\xA0\xBD\xED\xB8\x80"},
        {u"line\n", 5, "line\n"},
        {u"abc", 1000, "abc"}, // held to the text
        {u"abc", 0, ""},
        {u"abc", -1, ""},
        {u"", 4, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        libc_calls::Log log;
        EXPECT_EQ(write_text(fd, jvm.string(c.text), c.count),
                  static_cast<jint>(c.sent.size()));
        ASSERT_EQ(log.names(), Names{"write"});
        // A count above the text's length is cut to it, and one below zero to 0. The write call is
        // made even for no bytes.
        EXPECT_EQ(log.calls()[0].count, static_cast<long>(c.sent.size()));
        EXPECT_EQ(text(log.calls()[0].data), c.sent);
        EXPECT_EQ(writebin(fd, jvm.chars({'|'}), 1), 1);
        // The marker arrives right behind the text, so nothing beyond the count went out.
        EXPECT_EQ(text(pty.take(c.sent.size() + 1)), c.sent + "|");
    }
    EXPECT_EQ(jvm.outstanding(), 0);
}

TEST_F(Serial, WriteWithoutCharactersSendsNothing)
{
    int fd = port();
    libc_calls::Log log;
    EXPECT_EQ(write_text(fd, nullptr, 3), -1);
    EXPECT_TRUE(jvm.calls().empty());
    jvm.fail_next_chars();
    EXPECT_EQ(write_text(fd, jvm.string("abc"), 3), -1);
    EXPECT_TRUE(jvm.exception_pending());
    // Checked before the next call, which does reach write and fails there because its descriptor
    // is closed.
    EXPECT_TRUE(log.calls().empty());
    EXPECT_EQ(write_text(closed_fd(), jvm.string("abc"), 3), -1);
    EXPECT_EQ(jvm.outstanding(), 0);
}

// ---- isInput and close

TEST_F(Serial, IsInputWaitsFiveMillisecondsForInput)
{
    int fd = port();
    libc_calls::Log log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(is_input(fd), 0);
    // The wait is 5000 microseconds; 4500 allows for clock and timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(4500));
    pty.send("x");
    arrived(fd, 1);
    EXPECT_EQ(is_input(fd), 1);
    ASSERT_EQ(log.names(), (Names{"select", "select"}));
    for (const Call &c : log.calls()) {
        EXPECT_EQ(c.fd, fd); // fd + 1 descriptors
        EXPECT_TRUE(c.read_set_has_fd);
        EXPECT_FALSE(c.other_sets);
        EXPECT_EQ(c.timeout_sec, 0);
        EXPECT_EQ(c.timeout_usec, 5000);
    }
    EXPECT_EQ(log.calls()[0].result, 0);
    EXPECT_EQ(log.calls()[1].result, 1);
    // The input is still there for a read.
    EXPECT_EQ(read_text(fd, 5), "x");
}

// Linux's select leaves the time not waited in its timeout, also when a
// signal ends it; qemu-arm's emulation of it leaves the timeout as it was.
bool select_leaves_the_time_left()
{
    // Nothing is ever written to the pipe, so only the signal or the time-out can end the select.
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(ends[0], &set);
    // 200 ms against a single signal after 5 ms: the signal comes long before the time-out, and a
    // timeout that was updated is clearly below 200000.
    timeval wait = {0, 200000};
    int r;
    {
        TimerSignal once(5000, 0);
        r = select(ends[0] + 1, &set, nullptr, nullptr, &wait);
    }
    close(ends[0]);
    close(ends[1]);
    return r < 0 && errno == EINTR && wait.tv_usec < 200000;
}

TEST_F(Serial, IsInputWaitsOutItsFiveMillisecondsWhenSignalsCutIn)
{
    // The library relies on that updated timeout to go on waiting, so without it there is nothing
    // to check here.
    if (!select_leaves_the_time_left())
        GTEST_SKIP() << "this system's select does not leave the time left when a signal "
                        "ends it (qemu-arm's emulation): the wait cannot be taken up here";
    int fd = port();
    libc_calls::Log log;
    auto start = std::chrono::steady_clock::now();
    {
        // The first signal comes after 1 ms and then one each millisecond, so the 5 ms wait is cut
        // several times.
        TimerSignal timer(1000, 1000);
        EXPECT_EQ(is_input(fd), 0);
        EXPECT_GE(TimerSignal::count(), 1) << "no signal reached the wait";
    }
    // Taken over the whole call: the pieces of the wait must add up to the full 5 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(5000));
    const auto &calls = log.calls();
    ASSERT_GE(calls.size(), 2u) << "the interrupted wait was not taken up again";
    EXPECT_EQ(calls[0].timeout_usec, 5000);
    for (size_t i = 1; i < calls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i - 1].err, EINTR);
        EXPECT_TRUE(calls[i].read_set_has_fd) << "the set is made again";
        EXPECT_EQ(calls[i].timeout_sec, 0);
        // Starting again with the full 5 ms would never finish while signals come each
        // millisecond.
        EXPECT_LT(calls[i].timeout_usec, calls[i - 1].timeout_usec) << "only the time left";
    }
    EXPECT_EQ(calls.back().result, 0);

    // Input that arrives while signals keep coming is still seen.
    pty.send("x");
    arrived(fd, 1);
    TimerSignal timer(1000, 1000);
    EXPECT_EQ(is_input(fd), 1);
}

TEST_F(Serial, IsInputIsZeroAtOnceOnADescriptorThatIsNotOpenOrOutsideTheSet)
{
    {
        int gone = closed_fd();
        libc_calls::Log log;
        EXPECT_EQ(is_input(gone), 0);
        ASSERT_EQ(log.names(), Names{"select"});
        EXPECT_EQ(log.calls()[0].err, EBADF);
    }
    // An fd_set has room for descriptors 0 to 1023, and FD_SET outside that range would write past
    // it. These numbers must therefore give 0 without a select being made.
    for (jint fd : {-1, 1024, 4096, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(fd);
        libc_calls::Log log;
        EXPECT_EQ(is_input(fd), 0);
        EXPECT_TRUE(log.calls().empty());
    }
}

TEST_F(Serial, CloseGivesZeroThenMinusOne)
{
    int fd = port();
    // The test closes this descriptor itself. Left in the list, TearDown would close the number
    // again, which by then could belong to something else.
    held_.clear();
    libc_calls::Log log;
    EXPECT_EQ(close_port(fd), 0);
    // The second close reaches libc and its failure is passed on; the library keeps no record of
    // its own of what is open.
    EXPECT_EQ(close_port(fd), -1);
    ASSERT_EQ(log.names(), (Names{"close", "close"}));
    EXPECT_EQ(log.calls()[0].fd, fd);
    EXPECT_EQ(log.calls()[1].err, EBADF);
    EXPECT_TRUE(jvm.calls().empty());
}

} // namespace
