// The trace: each call on every board node and on the serial port,
// decoded by its driver's description into the calls file, as a viewer
// reads it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"
#include "calls_file.h"

// The heap, counted while a traced call runs: the trace allocates nothing
// on the program's side.  Not under the address sanitizer, whose own
// allocator these would bypass.
#ifndef TRACE_TEST_ASAN
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
}
static bool counting;
static int allocations;
extern "C" void *malloc(size_t n)
{
    allocations += counting;
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t size)
{
    allocations += counting;
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *p, size_t n)
{
    allocations += counting;
    return __libc_realloc(p, n);
}
#endif

namespace {

// A calls file of the test's own, attached to the board.
class CallsFile {
public:
    CallsFile()
    {
        char name[] = "/tmp/calls-test-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0 && ftruncate(fd, FB_CALLS_FILE_BYTES) == 0)
            f_ = static_cast<fb_calls_file *>(mmap(nullptr, FB_CALLS_FILE_BYTES,
                                                   PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        close(fd);
        if (f_ == MAP_FAILED)
            f_ = nullptr;
        if (f_) {
            f_->version = FB_CALLS_VERSION;
            f_->slots = FB_CALLS_SLOTS;
            f_->slot_bytes = sizeof(fb_call_slot);
            __atomic_store_n(&f_->magic, FB_CALLS_MAGIC, __ATOMIC_RELEASE);
        }
    }
    ~CallsFile()
    {
        if (f_)
            munmap(f_, FB_CALLS_FILE_BYTES);
        unlink(path_.c_str());
    }
    const char *path() const { return path_.c_str(); }
    fb_calls_file *file() const { return f_; }

    // Every call written since the last look: node, then the decoded call.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        uint64_t end = __atomic_load_n(&f_->next, __ATOMIC_ACQUIRE);
        for (; seen_ < end; seen_++) {
            const fb_call_slot &s = f_->slot[seen_ % FB_CALLS_SLOTS];
            EXPECT_EQ(__atomic_load_n(&s.seq, __ATOMIC_ACQUIRE), 2 * seen_ + 2);
            EXPECT_EQ(s.pid, getpid());
            out.push_back(std::string(s.node) + " " + s.text);
        }
        return out;
    }

private:
    std::string path_;
    fb_calls_file *f_ = nullptr;
    uint64_t seen_ = 0;
};

class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(calls.file(), nullptr);
        ASSERT_EQ(fb_calls_attach(calls.path()), 0);
    }
    // A pty's slave as the board's serial port, named when the calls file
    // is attached, as run-board names it.
    void watch_serial_port(int &master, std::string &port)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        port = ptsname(master);
        setenv("BOARD_SERIAL", port.c_str(), 1);
        ASSERT_EQ(fb_calls_attach(calls.path()), 0);
        unsetenv("BOARD_SERIAL");
    }
    testkit::World world;
    CallsFile calls;
};

int le32_write(int fd, uint32_t v)
{
    unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return (int)write(fd, b, 4);
}

TEST_F(Trace, EveryNodesCallsAreDecodedAsItsDriverDescribesThem)
{
    ASSERT_EQ(fb_corelamp_node("/dev/corelamp", 0), 0);
    ASSERT_EQ(fb_module_load(), 0);
    for (const char *n : {"/dev/buzzer", "/dev/segment", "/dev/boarddigit", "/dev/pixelgrid"})
        ASSERT_EQ(fb_node(n, FB_RW), 0);
    ASSERT_EQ(fb_node("/dev/togglebank", FB_R), 0);
    ASSERT_EQ(fb_node("/dev/proximity", FB_R), 0);
    ASSERT_EQ(fb_device_node("/dev/charpanel", "charpanel", FB_W), 0);
    ASSERT_EQ(fb_device_node("/dev/magsense_sensor", "magsense", FB_RW), 0);
    const uint16_t words[5] = {0x0031, 0xFFD2, 0x0107, 0x03E8, 0x8000};
    ASSERT_EQ(fb_magsense_set_calibration("/dev/magsense_sensor", words), 0);
    ASSERT_EQ(fb_magsense_set_heading("/dev/magsense_sensor", 271), 0);
    const uint8_t switches[4] = {0x05, 0, 0, 0};
    ASSERT_EQ(fb_set_value("/dev/togglebank", switches, 4), 0);
    const uint8_t distance[4] = {0x2a, 0, 0, 0};
    ASSERT_EQ(fb_set_value("/dev/proximity", distance, 4), 0);

    // The LEDs: a held node refuses a second opener.
    int led = open("/dev/corelamp", O_WRONLY);
    EXPECT_EQ(open("/dev/corelamp", O_WRONLY), -1);
    unsigned char b = 0x0F;
    write(led, &b, 1);
    b = 0;
    write(led, &b, 1);
    close(led);
    int fd = open("/dev/buzzer", O_WRONLY);
    b = 1;
    write(fd, &b, 1);
    close(fd);
    fd = open("/dev/togglebank", O_RDONLY);
    uint8_t got[4];
    read(fd, got, 4);
    EXPECT_EQ(write(fd, got, 4), -1);
    close(fd);
    fd = open("/dev/segment", O_RDWR | 0x1000);
    le32_write(fd, 258);
    ioctl(fd, 7UL, 0UL);
    close(fd);
    fd = open("/dev/boarddigit", O_RDWR | 0x1000);
    le32_write(fd, (uint32_t)-1);
    close(fd);
    fd = open("/dev/pixelgrid", O_WRONLY);
    write(fd, "Hi\n", 3);
    close(fd);
    fd = open("/dev/proximity", O_RDONLY);
    read(fd, got, 4);
    close(fd);

    // The LCD: its command block, a refused position, an unknown command
    // and a block the driver cannot reach.
    uint8_t block[28] = {0, 0, 1, 1, 0, 0, 1, 1, 0, 40, 1, 16, 'A'};
    fd = open("/dev/charpanel", O_WRONLY | O_NONBLOCK);
    ioctl(fd, 0x4004BC07UL, block);
    ioctl(fd, 0x4004BC08UL, block);
    block[9] = 80;
    EXPECT_EQ(ioctl(fd, 0x4004BC07UL, block), -1);
    EXPECT_EQ(ioctl(fd, 0x4004BC09UL, block), -1);
    EXPECT_EQ(ioctl(fd, 0x4004BC06UL, static_cast<void *>(nullptr)), -1);
    write(fd, "Hello", 5);
    close(fd);

    // The compass: the record written, applied, fetched; the heading.
    fd = open("/dev/magsense_sensor", O_RDWR);
    ioctl(fd, 0x4D00UL, 0UL);
    uint16_t record[5] = {0x12, 0xFFEE, 0, 0x100, 0x8000};
    write(fd, record, sizeof(record));
    ioctl(fd, 0x4D01UL, 0UL);
    uint16_t fetched[5] = {};
    ioctl(fd, 0x800A4D02UL, fetched);
    uint32_t heading = 0;
    ioctl(fd, 0x80024D03UL, &heading);
    close(fd);
    // A board node nobody declared.
    fb_remove("/dev/buzzer");
    EXPECT_EQ(open("/dev/buzzer", O_WRONLY), -1);

    std::vector<std::string> expected = {
        "/dev/corelamp open(O_WRONLY) = FD",
        "/dev/corelamp open(O_WRONLY) = -1 EBUSY",
        "/dev/corelamp write(FD, [0f], 1) = 1 pins 4 5 6 7 lit",
        "/dev/corelamp write(FD, [00], 1) = 1 all pins dark",
        "/dev/corelamp close(FD) = 0",
        "/dev/buzzer open(O_WRONLY) = FD",
        "/dev/buzzer write(FD, [01], 1) = 1",
        "/dev/buzzer close(FD) = 0",
        "/dev/togglebank open(O_RDONLY) = FD",
        "/dev/togglebank read(FD, 4) = 4 [05 00 00 00] value 5 (0x00000005)",
        "/dev/togglebank write(FD, [05 00 00 00], 4) = -1 EBADF",
        "/dev/togglebank close(FD) = 0",
        "/dev/segment open(O_RDWR|O_SYNC) = FD",
        "/dev/segment write(FD, [02 01 00 00], 4) = 4 value 258 (0x00000102)",
        "/dev/segment ioctl(FD, pass-through command 7 (0x7), 0) = 0",
        "/dev/segment close(FD) = 0",
        "/dev/boarddigit open(O_RDWR|O_SYNC) = FD",
        "/dev/boarddigit write(FD, [ff ff ff ff], 4) = 4 value -1 (0xffffffff)",
        "/dev/boarddigit close(FD) = 0",
        "/dev/pixelgrid open(O_WRONLY) = FD",
        "/dev/pixelgrid write(FD, [48 69 0a] \"Hi\\n\", 3) = 3",
        "/dev/pixelgrid close(FD) = 0",
        "/dev/proximity open(O_RDONLY) = FD",
        "/dev/proximity read(FD, 4) = 4 [2a 00 00 00] value 42 (0x0000002a)",
        "/dev/proximity close(FD) = 0",
        "/dev/charpanel open(O_WRONLY|O_NONBLOCK) = FD",
        "/dev/charpanel ioctl(FD, IOCTL_POS 0x4004bc07, {display 1 cursor 1 blink 0 "
        "position 40 data 0x41 'A'}) = 0",
        "/dev/charpanel ioctl(FD, IOCTL_WRITE_BYTE 0x4004bc08, {display 1 cursor 1 blink 0 "
        "position 40 data 0x41 'A'}) = 0",
        "/dev/charpanel ioctl(FD, IOCTL_POS 0x4004bc07, {display 1 cursor 1 blink 0 "
        "position 80 data 0x41 'A'}) = -1 EINVAL",
        "/dev/charpanel ioctl(FD, request 1074052105 (0x4004bc09), {[00 00 01 01 00 00 01 01 "
        "00 50 01 10 41 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00]}) = -1 ENOTTY",
        "/dev/charpanel ioctl(FD, IOCTL_CLEAR 0x4004bc06, 0x0) = -1 EFAULT",
        "/dev/charpanel write(FD, [48 65 6c 6c 6f] \"Hello\", 5) = 5",
        "/dev/charpanel close(FD) = 0",
        "/dev/magsense_sensor open(O_RDWR) = FD",
        "/dev/magsense_sensor ioctl(FD, IOCTL_CALIBRATE 0x4d00, 0) = 0",
        "/dev/magsense_sensor write(FD, [12 00 ee ff 00 00 00 01 00 80], 10) = 10 "
        "words 0012 ffee 0000 0100 8000",
        "/dev/magsense_sensor ioctl(FD, IOCTL_APPLY_CAL 0x4d01, 0) = 0",
        "/dev/magsense_sensor ioctl(FD, IOCTL_GET_CAL 0x800a4d02, "
        "{words 0031 ffd2 0107 03e8 8000}) = 0",
        "/dev/magsense_sensor ioctl(FD, IOCTL_GET_HEADING 0x80024d03, {heading 271}) = 0",
        "/dev/magsense_sensor close(FD) = 0",
        "/dev/buzzer open(O_WRONLY) = -1 ENOENT",
    };
    // Each open had the lowest free descriptor, as the LEDs' first did.
    for (std::string &line : expected)
        for (size_t at; (at = line.find("FD")) != std::string::npos;)
            line.replace(at, 2, std::to_string(led));
    EXPECT_EQ(calls.lines(), expected);
}

// The slot of a refused call carries its errno for a viewer to mark, and
// the bytes the call moved.
TEST_F(Trace, ASlotKeepsTheRefusalAndTheBytes)
{
    ASSERT_EQ(fb_device_node("/dev/charpanel", "charpanel", FB_W), 0);
    int fd = open("/dev/charpanel", O_WRONLY);
    uint8_t block[28] = {};
    block[9] = 99;
    EXPECT_EQ(ioctl(fd, 0x4004BC07UL, block), -1);
    write(fd, "ok", 2);
    close(fd);
    fb_calls_file *f = calls.file();
    uint64_t n = __atomic_load_n(&f->next, __ATOMIC_ACQUIRE);
    ASSERT_GE(n, 4u);
    const fb_call_slot &refused = f->slot[(n - 3) % FB_CALLS_SLOTS];
    EXPECT_EQ(refused.op, FB_IOCTL);
    EXPECT_EQ(refused.err, EINVAL);
    ASSERT_EQ(refused.len, 28u);
    EXPECT_EQ(refused.bytes[9], 99);
    const fb_call_slot &wrote = f->slot[(n - 2) % FB_CALLS_SLOTS];
    EXPECT_EQ(wrote.err, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(wrote.bytes), wrote.len), "ok");
    EXPECT_GT(wrote.t_ns, refused.t_ns);
    EXPECT_EQ(wrote.tid, refused.tid);
}

// A write's bytes are fetched from the caller's memory once: the log,
// the driver (the LCD's cells), what the node shows and the trace all hold
// the same bytes while another thread keeps rewriting the buffer.  Were
// each to fetch them on its own, they would part.
TEST_F(Trace, AWritesBytesAreOneFetchRacingTheCallersOwnThread)
{
    ASSERT_EQ(fb_device_node("/dev/charpanel", "charpanel", FB_W), 0);
    int fd = open("/dev/charpanel", O_WRONLY);
    ASSERT_GE(fd, 0);
    // Both lines whole, so each write leaves the cursor where it began.
    static volatile char buf[2 * FB_CHARPANEL_CELLS];
    std::atomic<bool> done{false};
    std::thread rewriter([&] {
        for (char c = 'A'; !done.load(std::memory_order_relaxed); c = c == 'A' ? 'B' : 'A')
            for (volatile char &b : buf)
                b = c;
    });
    calls.lines();
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(write(fd, const_cast<char *>(buf), sizeof(buf)), (ssize_t)sizeof(buf));
        std::vector<fb_event> ev = testkit::events("/dev/charpanel");
        std::vector<uint8_t> logged = testkit::bytes(ev.back());
        fb_charpanel lcd;
        ASSERT_EQ(fb_charpanel_get("/dev/charpanel", &lcd), 0);
        uint8_t shown[sizeof(buf)];
        ASSERT_EQ(fb_shown("/dev/charpanel", shown, sizeof(shown)), sizeof(shown));
        const fb_call_slot &slot =
            calls.file()->slot[(__atomic_load_n(&calls.file()->next, __ATOMIC_ACQUIRE) - 1) %
                               FB_CALLS_SLOTS];
        ASSERT_EQ(logged.size(), sizeof(buf));
        EXPECT_EQ(std::memcmp(logged.data(), lcd.line, sizeof(buf)), 0) << "the driver's, write " << i;
        EXPECT_EQ(std::memcmp(logged.data(), shown, sizeof(buf)), 0) << "the node's shown, write " << i;
        ASSERT_EQ(slot.len, (uint32_t)FB_CALL_BYTES);
        EXPECT_EQ(std::memcmp(logged.data(), slot.bytes, FB_CALL_BYTES), 0) << "the trace's, write " << i;
        if (HasFailure())
            break;
    }
    done = true;
    rewriter.join();
    close(fd);
}

// An ioctl's argument has one size for the log and the trace: a node's
// own size (fb_set_ioctl_size) over the one its driver's decoder lists.
TEST_F(Trace, AnIoctlsArgumentSizeIsTheSameForTheLogAndTheTrace)
{
    ASSERT_EQ(fb_device_node("/dev/charpanel", "charpanel", FB_W), 0);
    ASSERT_EQ(fb_set_ioctl_size("/dev/charpanel", 2), 0);
    int fd = open("/dev/charpanel", O_WRONLY);
    uint8_t block[28] = {7, 9};
    block[9] = 5;
    EXPECT_EQ(ioctl(fd, 0x4004BC07UL, block), 0);
    close(fd);
    std::vector<fb_event> ev = testkit::events("/dev/charpanel");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(testkit::bytes(ev[1]), (std::vector<uint8_t>{7, 9}));
    const fb_call_slot &slot = calls.file()->slot[1];
    EXPECT_EQ(slot.op, FB_IOCTL);
    ASSERT_EQ(slot.len, 2u);
    EXPECT_EQ(slot.bytes[0], 7);
    EXPECT_EQ(slot.bytes[1], 9);
}

#ifndef TRACE_TEST_ASAN
// Each kind of call, refused ones too, decoded into the file without one
// allocation.
TEST_F(Trace, NothingIsAllocatedOnTheProgramsSide)
{
    ASSERT_EQ(fb_corelamp_node("/dev/corelamp", 0), 0);
    ASSERT_EQ(fb_module_load(), 0);
    ASSERT_EQ(fb_device_node("/dev/charpanel", "charpanel", FB_W), 0);
    ASSERT_EQ(fb_device_node("/dev/magsense_sensor", "magsense", FB_RW), 0);
    int master;
    std::string port;
    ASSERT_NO_FATAL_FAILURE(watch_serial_port(master, port));
    uint8_t block[28] = {};
    uint8_t termios[36] = {};
    unsigned char b = 0x81;
    uint16_t words[5] = {};

    counting = true;
    int led = open("/dev/corelamp", O_WRONLY);
    write(led, &b, 1);
    open("/dev/corelamp", O_WRONLY);
    close(led);
    int lcd = open("/dev/charpanel", O_WRONLY | O_NONBLOCK);
    ioctl(lcd, 0x4004BC07UL, block);
    ioctl(lcd, 0x4004BC06UL, static_cast<void *>(nullptr));
    write(lcd, "text", 4);
    close(lcd);
    int compass = open("/dev/magsense_sensor", O_RDWR);
    ioctl(compass, 0x800A4D02UL, words);
    close(compass);
    int tty = open(port.c_str(), O_RDWR | O_NOCTTY);
    ioctl(tty, TCSETS, termios);
    write(tty, "x", 1);
    close(tty);
    counting = false;

    close(master);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(calls.lines().size(), 16u);
}
#endif

using OpenFn = jint(JNIEnv *, jobject, jstring, jstring, jint, jint);
using FdFn = jint(JNIEnv *, jobject, jint);
using WriteFn = jint(JNIEnv *, jobject, jint, jstring, jint);

// The serial port stays the kernel's: the library's calls on it pass
// through and are only watched.
TEST_F(Trace, TheSerialPortsCallsAreWatchedWithItsLineSettingsDecoded)
{
    int master;
    std::string port;
    ASSERT_NO_FATAL_FAILURE(watch_serial_port(master, port));

    testkit::Jvm jvm;
    testkit::Library lib{"SerialLine"};
    auto open_ = lib.fn<OpenFn>("Java_com_SerialLine_SerialLine_open");
    auto write_ = lib.fn<WriteFn>("Java_com_SerialLine_SerialLine_write");
    auto close_ = lib.fn<FdFn>("Java_com_SerialLine_SerialLine_close");
    jint fd = open_(jvm.env(), jvm.thiz(), jvm.string(port.c_str()), jvm.string("115200"), 5, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_(jvm.env(), jvm.thiz(), fd, jvm.string("hi\r\n"), 4), 4);
    char heard[8] = {};
    EXPECT_EQ(read(master, heard, sizeof(heard)), 4);
    EXPECT_EQ(close_(jvm.env(), jvm.thiz(), fd), 0);
    close(master);

    std::string f = std::to_string(fd);
    const std::vector<std::string> expected = {
        port + " open(O_RDWR|O_NOCTTY) = " + f,
        port + " ioctl(" + f + ", TCFLSH 0x540b, 0) = 0",
        port + " ioctl(" + f + ", TCSETS 0x5402, {speed 115200 iflag IGNPAR|ICRNL oflag 0 "
               "cflag CS8|CREAD|CLOCAL lflag ~(ISIG|ICANON|ECHO|ECHOE|EXTPROC) VTIME 5 VMIN 1}) = 0",
        port + " write(" + f + ", [68 69 0d 0a] \"hi\\r\\n\", 4) = 4",
        port + " close(" + f + ") = 0",
    };
    EXPECT_EQ(calls.lines(), expected);
}

// A flag word shows as the flags it holds, or, when that is shorter, as
// the few it lacks; either way exactly, bits without a name in hex.
TEST_F(Trace, AFlagWordShowsInTheShorterOfItsTwoForms)
{
    int master;
    std::string port;
    ASSERT_NO_FATAL_FAILURE(watch_serial_port(master, port));
    const struct {
        uint32_t iflag, lflag;
        const char *shown;
    } cases[] = {
        {0, 0, "iflag 0 oflag 0 cflag CS8 lflag 0 "},
        {0x104, 0xA, "iflag IGNPAR|ICRNL oflag 0 cflag CS8 lflag ICANON|ECHO "},
        // What the library sets, and the word the board's kernel had.
        {0x104, 0xFFFEFFE4, "lflag ~(ISIG|ICANON|ECHO|ECHOE|EXTPROC) "},
        {0x104, 0xFFFFFFE4, "lflag ~(ISIG|ICANON|ECHO|ECHOE) "},
        {0, 0xFFFFDFFE, "lflag ~(ISIG|0x2000) "},
        {0xFFFFFFFF, 0xFFFFFFFF, "iflag ~0 oflag 0 cflag CS8 lflag ~0 "},
        // Unnamed bits in a word with few set stay in hex beside the names.
        {0x80000004, 0x2002, "iflag IGNPAR|0x80000000 oflag 0 cflag CS8 lflag ICANON|0x2000 "},
    };
    int tty = open(port.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    calls.lines();
    for (const auto &c : cases) {
        uint8_t record[36] = {};
        const uint32_t cflag = 0x30 | B9600;
        memcpy(record, &c.iflag, 4);
        memcpy(record + 8, &cflag, 4);
        memcpy(record + 12, &c.lflag, 4);
        EXPECT_EQ(ioctl(tty, TCSETS, record), 0);
        std::vector<std::string> lines = calls.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines.back().find(c.shown), std::string::npos)
            << std::hex << "lflag 0x" << c.lflag << ": " << lines.back();
    }
    close(tty);
    close(master);
}

} // namespace
