// libmagsense on the emulated board: the calibration words from the sensor
// on "/dev/magsense_sensor" into the calibration file and back, the exact
// calls and pauses, and a stored calibration that no kill, full disk or
// read-only /etc can cut short.  Every test runs in a child process with a
// private /etc (a tmpfs in a mount namespace of its own).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "private_etc.h"
#include "bridge_test.h"
#include "timer_signal.h"

namespace {

using bridge_test::ops;
using testkit::bytes;
using testkit::events;
using Method = jint(JNIEnv *, jobject);
using Bytes = std::vector<uint8_t>;
using Ops = std::vector<fb_op>;
using Names = std::vector<std::string>;

constexpr char NODE[] = "/dev/magsense_sensor";
constexpr char CAL_FILE[] = "/etc/compass_cal_data.txt";
constexpr char NAME[] = "compass_cal_data.txt";
constexpr char CAL_TEMP[] = "/etc/compass_cal_data.txt.new";
constexpr char TEMP_NAME[] = "compass_cal_data.txt.new";
constexpr unsigned long CALIBRATE = 0x4D00, APPLY_CAL = 0x4D01, GET_CAL = 0x800A4D02,
                        GET_HEADING = 0x80024D03;
constexpr int64_t MS = 1000000;
constexpr char SMALL[] = "size=64k,mode=0755";
constexpr uid_t APP_UID = 65534;

// The ten bytes of a calibration record.
Bytes record(std::initializer_list<uint16_t> words)
{
    Bytes out;
    for (uint16_t w : words) {
        out.push_back(uint8_t(w));
        out.push_back(uint8_t(w >> 8));
    }
    return out;
}

const Bytes W1 = record({0x0012, 0xFFEE, 0x0000, 0x0100, 0x8000});
constexpr char W1_TEXT[] = "12 ffffffee 0 100 ffff8000";
const Bytes W2 = record({1, 2, 3, 4, 5});
constexpr char W2_TEXT[] = "1 2 3 4 5";

// ---- the private /etc and its file

void put_file(const std::string &text)
{
    int fd = open(CAL_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
}

std::string file_text()
{
    int fd = open(CAL_FILE, O_RDONLY);
    if (fd < 0)
        return "<no file>";
    std::string text = bridge_test::drain(fd);
    close(fd);
    return text;
}

// The words the file holds, as "%x %x %x %x %x" reads them; none when it
// holds fewer than five values.
Bytes words_in_file()
{
    unsigned v[5];
    if (std::sscanf(file_text().c_str(), "%x %x %x %x %x", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5)
        return {};
    return record({uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3]), uint16_t(v[4])});
}

Names etc_names()
{
    Names out;
    DIR *d = opendir("/etc");
    while (dirent *e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// How /etc stands around the calibration file.
enum class Etc {
    WRITABLE,
    // Read-only, with the file bind-mounted writable over its own name.
    READ_ONLY_AROUND_FILE,
    // The app may write its file but create nothing in the directory.
    APP_MAY_NOT_CREATE,
};
const char *name_of(Etc e)
{
    switch (e) {
    case Etc::WRITABLE: return "writable /etc";
    case Etc::READ_ONLY_AROUND_FILE: return "read-only /etc around a writable file";
    case Etc::APP_MAY_NOT_CREATE: return "an app that may not create files in /etc";
    }
    return "?";
}
constexpr Etc EVERY_ETC[] = {Etc::WRITABLE, Etc::READ_ONLY_AROUND_FILE, Etc::APP_MAY_NOT_CREATE};

void remount_etc_read_only()
{
    ASSERT_EQ(mount(private_etc::IGNORED, "/etc", private_etc::IGNORED,
                    MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
}

// Arranges /etc, which already holds the calibration file; run as root.
void arrange(Etc how)
{
    if (how == Etc::READ_ONLY_AROUND_FILE) {
        ASSERT_EQ(mount(CAL_FILE, CAL_FILE, private_etc::IGNORED, MS_BIND, nullptr), 0);
        remount_etc_read_only();
    }
    if (how == Etc::APP_MAY_NOT_CREATE) {
        ASSERT_EQ(chown(CAL_FILE, APP_UID, APP_UID), 0);
    }
}

// The calling process from now on runs as the app, where how says so.
void become_app(Etc how)
{
    if (how == Etc::APP_MAY_NOT_CREATE) {
        ASSERT_EQ(setresgid(APP_UID, APP_UID, APP_UID), 0);
        ASSERT_EQ(setresuid(APP_UID, APP_UID, APP_UID), 0);
    }
}

// ---- processes

// How a child tells its parent that its test failed or was skipped.
constexpr int SKIPPED = 77;
bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
void end_child()
{
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : ::testing::Test::IsSkipped() ? SKIPPED : 0);
}

// Runs body in a child process whose /etc is an empty tmpfs of its own,
// mounted with these options.  The child's failures are the test's.
template <typename F> void in_private_etc(const char *options, F body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = private_etc::enter();
        if (!err)
            err = private_etc::tmpfs(options);
        if (err) {
            std::printf("no private /etc (it needs root): %s; the machine's /etc is "
                        "never used\n", std::strerror(-err));
            std::fflush(nullptr);
            _exit(err == -EPERM ? SKIPPED : 1);
        }
        body();
        end_child();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == SKIPPED)
        GTEST_SKIP() << "skipped in the child with the private /etc, for the reason above";
    EXPECT_TRUE(exited_cleanly(status)) << "the child with the private /etc failed";
}

// Runs call in another process and hands back what it returned; given a
// limit, a call still running after that many seconds is killed and fails
// the test, so that a hang ends the test and not the run.
template <typename F> jint in_process(F call, int limit_s = 0)
{
    int result_pipe[2];
    if (pipe(result_pipe) != 0)
        std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(result_pipe[0]);
        jint r = call();
        if (write(result_pipe[1], &r, sizeof r) != sizeof r)
            ADD_FAILURE() << "no result";
        end_child();
    }
    close(result_pipe[1]);
    jint r = INT_MIN;
    pollfd answer = {result_pipe[0], POLLIN, 0};
    bool killed = limit_s > 0 && poll(&answer, 1, limit_s * 1000) == 0;
    if (killed) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the call had not returned after " << limit_s << " s";
    } else if (read(result_pipe[0], &r, sizeof r) != sizeof r) {
        ADD_FAILURE() << "the other process returned nothing";
    }
    close(result_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(killed || exited_cleanly(status)) << "the other process failed";
    return r;
}

// pid holds the calibration file, or its new version, open.
bool holds_cal_file(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    bool found = false;
    while (dirent *e = d ? readdir(d) : nullptr) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
        found = found || (n > 0 && std::string(target, size_t(n)).rfind(CAL_FILE, 0) == 0);
    }
    if (d)
        closedir(d);
    return found;
}

char state_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY);
    std::string stat = fd < 0 ? "" : bridge_test::drain(fd);
    if (fd >= 0)
        close(fd);
    size_t end = stat.rfind(") ");
    return end == std::string::npos ? '?' : stat[end + 2];
}

// Waits until pid, calibrating, sleeps with its file open: the only
// sleep between that open and the new words is the 200 ms pause.
bool wait_for_the_pause(pid_t pid)
{
    for (int i = 0; i < 30000; i++) {
        if (holds_cal_file(pid) && state_of(pid) == 'S')
            return true;
        usleep(1000);
    }
    return false;
}

// Runs call in a traced child and kills it as it enters its n-th system
// call: a file changes only inside system calls, so killing before each
// one in turn reaches every state a kill can leave.
enum class Traced { KILLED, FINISHED, CANNOT_TRACE };
template <typename F> Traced killed_entering(int n, F call)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(SKIPPED);
        raise(SIGSTOP);
        call();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFSTOPPED(status))
        return Traced::CANNOT_TRACE;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    for (int entered = 0; entered < n;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);
        if (!WIFSTOPPED(status))
            return Traced::FINISHED;
        __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return Traced::CANNOT_TRACE;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY)
            entered++;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return Traced::KILLED;
}

// Leaves garbage where the next call's locals will lie.
__attribute__((noinline)) void dirty_stack()
{
    volatile unsigned char junk[4096];
    for (auto &b : junk)
        b = 0xA5;
}

// ---- the bridge

class Compass : public ::testing::Test {
protected:
    testkit::World world;
    testkit::Library lib{"magsense"};
    Method *control_ = lib.fn<Method>("Java_com_torvane_magsense_MagsenseActivity_MagsenseControl");
    Method *cal_ = lib.fn<Method>("Java_com_torvane_magsense_MagsenseActivity_MagsenseCal");

    void SetUp() override { ASSERT_EQ(fb_node(NODE, FB_RW), 0); }
    // Neither the environment nor the object may be touched.
    jint heading() { return control_(nullptr, nullptr); }
    jint calibrate() { return cal_(nullptr, nullptr); }

    // The sensor's answers to the next calibration: its command, then the
    // words it stores (none: it stores nothing).
    static void sensor_calibrates(const Bytes &words)
    {
        fb_script(NODE, FB_IOCTL, 0, 0, nullptr, 0);
        fb_script(NODE, FB_IOCTL, 0, 0, words.data(), words.size());
    }
    // The answers to the next heading: applying, then the heading stored.
    static void sensor_heads(const Bytes &stored)
    {
        fb_script(NODE, FB_IOCTL, 0, 0, nullptr, 0);
        fb_script(NODE, FB_IOCTL, 0, 0, stored.data(), stored.size());
    }
    static void fresh_sensor()
    {
        fb_reset();
        ASSERT_EQ(fb_node(NODE, FB_RW), 0);
    }
    // The record the node took with the last heading.
    static Bytes record_sent()
    {
        for (const fb_event &e : events(NODE))
            if (e.op == FB_WRITE)
                return bytes(e);
        return {};
    }
};

TEST_F(Compass, HeadingHandsTheFileWordsToTheSensorThenReadsAndPausesBeforeClosing)
{
    in_private_etc(SMALL, [&] {
        put_file("1 2 3 4 5");
        sensor_heads({0x34, 0x12});
        EXPECT_EQ(heading(), 0x1234);

        auto ev = events(NODE);
        ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_WRITE, FB_IOCTL, FB_IOCTL, FB_CLOSE}));
        EXPECT_EQ(ev[0].flags, O_RDWR);
        EXPECT_EQ(ev[1].count, 10u);
        EXPECT_EQ(bytes(ev[1]), (Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0}));
        EXPECT_EQ(ev[2].request, APPLY_CAL);
        EXPECT_EQ(ev[2].arg, 0u);
        EXPECT_EQ(ev[3].request, GET_HEADING);
        EXPECT_NE(ev[3].arg, 0u);
        EXPECT_EQ(bytes(ev[3]), (Bytes{0x34, 0x12}));
        EXPECT_GE(ev[4].t_ns - ev[3].t_ns, 100 * MS) << "the pause follows the heading";
        EXPECT_EQ(fb_open_count(NODE), 0);
        EXPECT_EQ(file_text(), "1 2 3 4 5");
        EXPECT_EQ(etc_names(), Names{NAME});
    });
}

TEST_F(Compass, HeadingIsTheStoredWordZeroExtendedInAZeroedTarget)
{
    in_private_etc(SMALL, [&] {
        put_file("0 0 0 0 0");
        const struct { const char *what; Bytes stored; jint result; } cases[] = {
            {"all ones", {0xFF, 0xFF}, 65535},
            {"the top bit", {0x00, 0x80}, 32768},
            {"one", {0x01, 0x00}, 1},
            {"nothing stored", {}, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            fresh_sensor();
            sensor_heads(c.stored);
            dirty_stack();
            EXPECT_EQ(heading(), c.result);
        }
        fresh_sensor();
        fb_script(NODE, FB_IOCTL, 0, 0, nullptr, 0);
        fb_script(NODE, FB_IOCTL, -1, EIO, nullptr, 0);
        dirty_stack();
        EXPECT_EQ(heading(), 0) << "a failed heading command";

        // A driver that reads four bytes at each argument: the heading's
        // 32-bit target is zero when the command is issued.
        fresh_sensor();
        fb_set_ioctl_size(NODE, 4);
        dirty_stack();
        EXPECT_EQ(heading(), 0);
        auto ev = events(NODE);
        ASSERT_EQ(ev.size(), 5u);
        EXPECT_EQ(ev[3].request, GET_HEADING);
        EXPECT_EQ(bytes(ev[3]), (Bytes{0, 0, 0, 0}));
    });
}

TEST_F(Compass, FileIsReadAsHexadecimalValuesOfWhichEachWordKeepsTheLow16Bits)
{
    const struct { const char *what; std::string text; Bytes sent; } cases[] = {
        {"as written", W1_TEXT, W1},
        {"sign-extended and longer than a word", "fffffff0 12345 0 0 0",
         record({0xFFF0, 0x2345, 0, 0, 0})},
        {"more than eight digits", "123456789 fffe 0 0 0", record({0x6789, 0xFFFE, 0, 0, 0})},
        {"line ends, tabs, several blanks", "\n 1\n2\n\n3\t 4   5\n", W2},
        {"prefixes and signs", "0x1 0X2 +3 -1 -0x10", record({1, 2, 3, 0xFFFF, 0xFFF0})},
        {"upper case", "A b C d E", record({0xA, 0xB, 0xC, 0xD, 0xE})},
        {"text after the fifth value", "1 2 3 4 5 and then 6 7", W2},
        // What an in-place rewrite leaves until the old tail is cut off.
        {"new words over a longer old text", "1 2 3 4 5 fee 0 100 ffff8000", W2},
        {"more blanks than one read", std::string(5000, ' ') + "1 2 3 4 5", W2},
        // Converted in 64 bits: zeros first do not count, and a value
        // beyond 64 bits is all ones, whatever its sign.
        {"sixteen digits", "123456789abcdef0 0000000000000000000012345 0 0 0",
         record({0xDEF0, 0x2345, 0, 0, 0})},
        {"beyond 64 bits", "1000000000000abcd -fffffffffffff1234 0x10000000000000000 0 0",
         record({0xFFFF, 0xFFFF, 0xFFFF, 0, 0})},
    };
    in_private_etc(SMALL, [&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            fresh_sensor();
            put_file(c.text);
            EXPECT_EQ(heading(), 0);
            EXPECT_EQ(record_sent(), c.sent);
            EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_WRITE, FB_IOCTL, FB_IOCTL, FB_CLOSE}));
            EXPECT_EQ(file_text(), c.text) << "a heading never changes the file";
        }
    });
}

// A calibration file of five values in a form of its own: every kind of
// white space (or none) before each, signs, "0x", zeros first, up to 40
// digits, now and then no value at all.
std::string generated_file(std::mt19937 &random)
{
    auto pick = [&](int n) { return static_cast<int>(random() % n); };
    static const char SPACE[] = " \t\n\v\f\r";
    static const char DIGIT[] = "0123456789abcdefABCDEF";
    static const int LENGTH[] = {1, 2, 4, 5, 8, 9, 15, 16, 17, 20, 40};
    std::string text;
    for (int v = 0; v < 5; v++) {
        for (int n = pick(4) + (v > 0 && pick(8) != 0); n > 0; n--)
            text += SPACE[pick(6)];
        if (pick(20) == 0) {
            text += pick(2) ? "-" : "g"; // no value
            continue;
        }
        text += pick(3) == 0 ? "-" : pick(3) == 0 ? "+" : "";
        text += pick(3) == 0 ? "0x" : pick(4) == 0 ? "0X" : "";
        text += std::string(pick(3) == 0 ? pick(20) : 0, '0');
        for (int n = LENGTH[pick(11)]; n > 0; n--)
            text += DIGIT[pick(22)];
    }
    return text;
}

TEST_F(Compass, FileIsReadAsTheCLibrarysOwnFscanfReadsIt)
{
    // "%llx" is the board's conversion, in 64 bits, on every host; where
    // long has 64 bits, "%x" itself converts so and must agree.
    const unsigned seed = 23;
    in_private_etc(SMALL, [&] {
        std::mt19937 random(seed);
        for (int i = 0; i < 30; i++) {
            std::string text = generated_file(random);
            SCOPED_TRACE("seed " + std::to_string(seed) + ", file " + std::to_string(i) +
                         ": \"" + text + "\"");
            put_file(text);
            FILE *f = std::fopen(CAL_FILE, "r");
            ASSERT_NE(f, nullptr);
            unsigned long long v[5];
            int got = std::fscanf(f, "%llx %llx %llx %llx %llx", &v[0], &v[1], &v[2], &v[3], &v[4]);
            if (sizeof(long) == 8) {
                std::rewind(f);
                unsigned x[5];
                int narrow = std::fscanf(f, "%x %x %x %x %x", &x[0], &x[1], &x[2], &x[3], &x[4]);
                EXPECT_EQ(narrow, got);
                for (int k = 0; k < std::min(got, narrow); k++)
                    EXPECT_EQ(x[k], static_cast<unsigned>(v[k])) << "value " << k;
            }
            std::fclose(f);

            fresh_sensor();
            if (got == 5) {
                EXPECT_EQ(heading(), 0);
                EXPECT_EQ(record_sent(), record({uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]),
                                                 uint16_t(v[3]), uint16_t(v[4])}));
            } else {
                EXPECT_EQ(heading(), -2);
                EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE}));
            }
        }
    });
}

TEST_F(Compass, FileWithoutFiveValuesGivesMinusTwoAndNothingReachesTheSensor)
{
    const struct { const char *what; const char *text; } cases[] = {
        {"no file", nullptr},
        {"empty", ""},
        {"cut short after four values", "12 ffffffee 0 100"},
        {"cut short after four values and a blank", "12 ffffffee 0 100 "},
        {"a sign without digits", "1 2 3 4 -"},
        {"not hexadecimal", "1 2 zz 4 5"},
        {"words", "north"},
    };
    in_private_etc(SMALL, [&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            fresh_sensor();
            unlink(CAL_FILE);
            if (c.text)
                put_file(c.text);
            EXPECT_EQ(heading(), -2);
            EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE}));
            EXPECT_EQ(fb_open_count(NODE), 0);
        }
        SCOPED_TRACE("a directory in the file's place");
        fresh_sensor();
        unlink(CAL_FILE);
        ASSERT_EQ(mkdir(CAL_FILE, 0755), 0);
        EXPECT_EQ(heading(), -2);
        EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE}));
    });
}

// Opened as a file and found to be none: the heading never waits for a
// writer, nor for the end of what one wrote.
TEST_F(Compass, FifoAtTheFileGivesMinusTwoAtOnceAndNothingReachesTheSensor)
{
    const struct { const char *what; bool writer; } cases[] = {
        {"nobody at its other end", false},
        {"five values waiting in it, its writer still there", true},
    };
    in_private_etc(SMALL, [&] {
        ASSERT_EQ(mkfifo(CAL_FILE, 0666), 0);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            fresh_sensor();
            // Read and write: Linux opens a FIFO so without a reader.
            int writer = c.writer ? open(CAL_FILE, O_RDWR | O_NONBLOCK) : -1;
            if (c.writer) {
                ASSERT_GE(writer, 0);
                ASSERT_EQ(write(writer, W2_TEXT, sizeof W2_TEXT - 1), ssize_t(sizeof W2_TEXT - 1));
            }
            EXPECT_EQ(in_process([&] { return heading(); }, 10), -2);
            EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE}));
            EXPECT_EQ(fb_open_count(NODE), 0);
            if (writer >= 0)
                close(writer);
        }
    });
}

TEST_F(Compass, CalibrationFetchesTheWordsAfterItsPauseAndReplacesTheFileWhole)
{
    const struct { Bytes words; const char *text; } cases[] = {
        {W1, W1_TEXT},
        {record({0, 0, 0, 0, 0}), "0 0 0 0 0"},
        {record({0xFFFF, 0x7FFF, 0x8000, 1, 0xABCD}), "ffffffff 7fff ffff8000 1 ffffabcd"},
    };
    in_private_etc(SMALL, [&] {
        put_file("ffffffff ffffffff ffffffff ffffffff ffffffff and a longer tail");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            fresh_sensor();
            sensor_calibrates(c.words);
            EXPECT_EQ(calibrate(), 0);

            auto ev = events(NODE);
            ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_IOCTL, FB_CLOSE}));
            EXPECT_EQ(ev[0].flags, O_RDWR);
            EXPECT_EQ(ev[1].request, CALIBRATE);
            EXPECT_EQ(ev[1].arg, 0u);
            EXPECT_EQ(ev[2].request, GET_CAL);
            EXPECT_NE(ev[2].arg, 0u);
            EXPECT_EQ(bytes(ev[2]), c.words);
            EXPECT_GE(ev[2].t_ns - ev[1].t_ns, 200 * MS) << "the pause before the fetch";
            EXPECT_EQ(fb_open_count(NODE), 0);
            EXPECT_EQ(file_text(), c.text);
            EXPECT_EQ(etc_names(), Names{NAME}) << "nothing left beside the file";

            fresh_sensor();
            heading();
            EXPECT_EQ(record_sent(), c.words) << "the words come back whole";
        }
    });
}

TEST_F(Compass, SensorThatStoresNoWordsGetsTheProcessesEarlierWordsWrittenAgain)
{
    in_private_etc(SMALL, [&] {
        sensor_calibrates({});
        EXPECT_EQ(calibrate(), 0);
        EXPECT_EQ(file_text(), "0 0 0 0 0") << "a fresh process";
        sensor_calibrates(W1);
        EXPECT_EQ(calibrate(), 0);
        sensor_calibrates({});
        EXPECT_EQ(calibrate(), 0);
        EXPECT_EQ(file_text(), W1_TEXT);
        fb_script(NODE, FB_IOCTL, 0, 0, nullptr, 0);
        fb_script(NODE, FB_IOCTL, -1, EIO, nullptr, 0);
        EXPECT_EQ(calibrate(), 0) << "the driver's answers are not examined";
        EXPECT_EQ(file_text(), W1_TEXT);
    });
}

TEST_F(Compass, CalibrationIsReadBackByAnotherProcess)
{
    in_private_etc(SMALL, [&] {
        EXPECT_EQ(in_process([&] {
                      sensor_calibrates(W1);
                      return calibrate();
                  }),
                  0);
        EXPECT_EQ(in_process([&] {
                      fresh_sensor();
                      sensor_heads({0x5A, 0x01});
                      jint h = heading();
                      EXPECT_EQ(record_sent(), W1);
                      return h;
                  }),
                  0x015A);
    });
}

TEST_F(Compass, OnTheEmulatedSensorTheCalibrationIsStoredAndHandedBackWithEveryHeading)
{
    in_private_etc(SMALL, [&] {
        fb_reset();
        ASSERT_EQ(fb_device_node(NODE, "magsense", FB_RW), 0);
        const uint16_t words[FB_MAGSENSE_WORDS] = {0x0012, 0xFFEE, 0x0000, 0x0100, 0x8000};
        ASSERT_EQ(fb_magsense_set_calibration(NODE, words), 0);
        ASSERT_EQ(fb_magsense_set_heading(NODE, 271), 0);

        EXPECT_EQ(heading(), -2) << "no calibration stored yet";
        EXPECT_EQ(calibrate(), 0);
        EXPECT_EQ(file_text(), W1_TEXT);
        fb_magsense m;
        ASSERT_EQ(fb_magsense_get(NODE, &m), 0);
        EXPECT_FALSE(m.applied) << "a calibration alone puts no words in use";

        // Another calibration yields other words; until then the file's
        // words are what every heading hands back.
        const uint16_t later[FB_MAGSENSE_WORDS] = {1, 2, 3, 4, 5};
        ASSERT_EQ(fb_magsense_set_calibration(NODE, later), 0);
        for (unsigned h : {271u, 0xFFFFu, 0u}) {
            SCOPED_TRACE(h);
            ASSERT_EQ(fb_magsense_set_heading(NODE, h), 0);
            EXPECT_EQ(heading(), jint(h));
            ASSERT_EQ(fb_magsense_get(NODE, &m), 0);
            EXPECT_TRUE(m.applied);
            EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(m.in_use),
                            reinterpret_cast<uint8_t *>(m.in_use) + 10), W1);
        }
        EXPECT_EQ(fb_open_count(NODE), 0);
        EXPECT_EQ(calibrate(), 0);
        EXPECT_EQ(file_text(), W2_TEXT);
        EXPECT_EQ(heading(), 0);
        ASSERT_EQ(fb_magsense_get(NODE, &m), 0);
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(m.in_use),
                        reinterpret_cast<uint8_t *>(m.in_use) + 10), W2);
        EXPECT_EQ(etc_names(), Names{NAME});
    });
}

TEST_F(Compass, NodeThatWillNotOpenGivesMinusOneAndLeavesTheFileAlone)
{
    const struct { const char *what; unsigned access; Ops seen; } nodes[] = {
        {"missing", 0, {}},
        {"refusing a read-write open", FB_R, {FB_OPEN, FB_OPEN}},
    };
    in_private_etc(SMALL, [&] {
        for (const auto &n : nodes) {
            for (bool with_file : {true, false}) {
                SCOPED_TRACE(testing::Message() << n.what << (with_file ? ", a file" : ", no file"));
                fb_reset();
                if (n.access)
                    fb_node(NODE, n.access);
                unlink(CAL_FILE);
                if (with_file)
                    put_file(W1_TEXT);
                EXPECT_EQ(calibrate(), -1);
                EXPECT_EQ(heading(), -1);
                EXPECT_EQ(ops(NODE), n.seen) << "one open each, nothing more";
                EXPECT_EQ(file_text(), with_file ? W1_TEXT : "<no file>");
                EXPECT_EQ(etc_names(), with_file ? Names{NAME} : Names{});
            }
        }
    });
}

TEST_F(Compass, FileThatCannotBeWrittenGivesMinusThreeBeforeTheSensorIsAsked)
{
    const struct { const char *what; bool file; bool read_only; bool app; } cases[] = {
        {"read-only /etc, no file", false, true, false},
        {"read-only /etc and its file", true, true, false},
        {"an app that may not create files, no file", false, false, true},
        {"an app that may not create files or write the file", true, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_sensor(); // one board for every process: each case starts clean
        in_private_etc(SMALL, [&] {
            if (c.file)
                put_file(W1_TEXT);
            if (c.read_only)
                remount_etc_read_only();
            if (c.app)
                become_app(Etc::APP_MAY_NOT_CREATE);
            sensor_calibrates(W2);
            EXPECT_EQ(calibrate(), -3);
            EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE}));
            EXPECT_EQ(file_text(), c.file ? W1_TEXT : "<no file>");
            EXPECT_EQ(etc_names(), c.file ? Names{NAME} : Names{});
        });
    }
}

TEST_F(Compass, WritableFileInAnEtcThatTakesNoNewFilesIsRewrittenInPlace)
{
    const struct { const char *old_text; Bytes words; const char *text; } cases[] = {
        {"ffffffff ffffffff ffffffff ffffffff ffffffff", W2, W2_TEXT},
        {"0 0 0 0 0", W1, W1_TEXT},
        {W1_TEXT, W1, W1_TEXT},
    };
    for (Etc how : {Etc::READ_ONLY_AROUND_FILE, Etc::APP_MAY_NOT_CREATE}) {
        SCOPED_TRACE(name_of(how));
        fresh_sensor(); // one board for every process: each case starts clean
        in_private_etc(SMALL, [&] {
            put_file(cases[0].old_text);
            arrange(how);
            struct stat before;
            ASSERT_EQ(stat(CAL_FILE, &before), 0);
            become_app(how);
            for (const auto &c : cases) {
                SCOPED_TRACE(c.text);
                put_file(c.old_text);
                fresh_sensor();
                sensor_calibrates(c.words);
                EXPECT_EQ(calibrate(), 0);
                EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_IOCTL, FB_CLOSE}));
                EXPECT_EQ(file_text(), c.text) << "byte for byte, the old tail cut off";
                EXPECT_EQ(etc_names(), Names{NAME});
            }
            struct stat after;
            ASSERT_EQ(stat(CAL_FILE, &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, rewritten";
        });
    }
}

TEST_F(Compass, CalibrationKilledDuringItsPauseLeavesTheEarlierFileWhole)
{
    for (Etc how : EVERY_ETC) {
        SCOPED_TRACE(name_of(how));
        fresh_sensor(); // one board for every process: each case starts clean
        in_private_etc(SMALL, [&] {
            put_file("");
            arrange(how);
            EXPECT_EQ(in_process([&] {
                          become_app(how);
                          sensor_calibrates(W1);
                          return calibrate();
                      }),
                      0);
            ASSERT_EQ(file_text(), W1_TEXT);

            std::fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                become_app(how);
                sensor_calibrates(W2);
                calibrate();
                _exit(0);
            }
            bool paused = wait_for_the_pause(pid);
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(paused) << "the calibration never reached its pause";
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            EXPECT_EQ(file_text(), W1_TEXT);
            EXPECT_EQ(in_process([&] {
                          become_app(how);
                          fresh_sensor();
                          heading();
                          EXPECT_EQ(record_sent(), W1);
                          return 0;
                      }),
                      0);

            EXPECT_EQ(in_process([&] {
                          become_app(how);
                          sensor_calibrates(W2);
                          return calibrate();
                      }),
                      0);
            EXPECT_EQ(file_text(), W2_TEXT) << "the next calibration stores its words";
            EXPECT_EQ(etc_names(), Names{NAME});
        });
    }
}

TEST_F(Compass, CalibrationKilledAtAnySystemCallLeavesTheOldWordsOrTheNew)
{
    // From a longer text to a shorter one, and (in place: the file grown
    // first) from a shorter to a longer.
    const struct { const Bytes &old_words; const char *old_text; const Bytes &words; const char *text; }
        changes[] = {{W1, W1_TEXT, W2, W2_TEXT}, {W2, W2_TEXT, W1, W1_TEXT}};
    for (Etc how : {Etc::WRITABLE, Etc::READ_ONLY_AROUND_FILE})
    for (const auto &c : changes) {
        SCOPED_TRACE(testing::Message() << name_of(how) << ", " << c.old_text << " to " << c.text);
        fresh_sensor(); // one board for every process: each case starts clean
        in_private_etc(SMALL, [&] {
            put_file("");
            arrange(how);
            Traced end = Traced::KILLED;
            int n = 1, new_words = 0;
            for (; end == Traced::KILLED; n++) {
                // A killed calibration may leave answers it never took.
                fresh_sensor();
                put_file(c.old_text);
                end = killed_entering(n, [&] {
                    sensor_calibrates(c.words);
                    calibrate();
                });
                if (end == Traced::CANNOT_TRACE)
                    GTEST_SKIP() << "no system-call tracing here (qemu-arm has none)";
                Bytes words = words_in_file();
                EXPECT_TRUE(words == c.old_words || words == c.words)
                    << "killed entering system call " << n << ", the file holds \""
                    << file_text() << '"';
                size_t values = 0;
                for (std::istringstream in(file_text()); in >> std::ws && !in.eof(); values++) {
                    std::string value;
                    in >> value;
                }
                EXPECT_EQ(values, 5u) << "killed entering system call " << n
                                      << ": exactly five values, the file holds \""
                                      << file_text() << '"';
                Names left = etc_names();
                EXPECT_TRUE(left == Names{NAME} || left == (Names{NAME, TEMP_NAME}))
                    << "killed entering system call " << n << ": at most one stale file";
                new_words += end == Traced::KILLED && words == c.words;
            }
            EXPECT_EQ(file_text(), c.text) << "a calibration left alone";
            EXPECT_EQ(etc_names(), Names{NAME}) << "and the stale file cleared";
            EXPECT_GT(new_words, 0) << "no kill came after the words were stored";
            std::printf("%s, %s to %s: killed entering each of %d system calls\n", name_of(how),
                        c.old_text, c.text, n - 2);
        });
    }
}

TEST_F(Compass, PausesAreSleptOutWhenSignalsCutIn)
{
    in_private_etc(SMALL, [&] {
        sensor_calibrates(W1);
        {
            TimerSignal timer(50000, 30000);
            EXPECT_EQ(calibrate(), 0);
            EXPECT_GE(TimerSignal::count(), 2) << "no signals reached the pause";
        }
        auto ev = events(NODE);
        ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_IOCTL, FB_CLOSE}));
        EXPECT_GE(ev[2].t_ns - ev[1].t_ns, 200 * MS) << "the words fetched early";
        EXPECT_EQ(file_text(), W1_TEXT);

        fresh_sensor();
        sensor_heads({0x34, 0x12});
        {
            TimerSignal timer(20000, 20000);
            EXPECT_EQ(heading(), 0x1234);
            EXPECT_GE(TimerSignal::count(), 2) << "no signals reached the pause";
        }
        ev = events(NODE);
        ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_WRITE, FB_IOCTL, FB_IOCTL, FB_CLOSE}));
        EXPECT_GE(ev[4].t_ns - ev[3].t_ns, 100 * MS) << "the node closed early";
    });
}

// Two apps share an /etc where either may create files (world-writable,
// not sticky): what one plants beside the calibration file never makes
// the other's calibration write through a link, nor leaves a link as the
// calibration file.
TEST_F(Compass, WhatAnotherAppPlantsIsNeverWrittenThrough)
{
    constexpr uid_t OTHER_APP = 65533;
    constexpr char VICTIM_DIR[] = "/etc/app-private";
    constexpr char VICTIM_FILE[] = "/etc/app-private/data";
    constexpr char VICTIM_NEW[] = "/etc/app-private/created";
    constexpr char SECRET[] = "the app's own data";
    enum Plant { LINK_TO_FILE, LINK_TO_NEW_NAME, STALE_FILE, DIR_AND_LINK, DIR_AND_FIFO, DIR_AND_HARD_LINK };
    const struct { const char *what; Plant plant; jint result; } cases[] = {
        {"a link at the temporary name to the app's private file", LINK_TO_FILE, 0},
        {"a link at the temporary name to a name in the app's directory", LINK_TO_NEW_NAME, 0},
        {"another app's stale file at the temporary name", STALE_FILE, 0},
        {"a directory at the temporary name, a link at the file", DIR_AND_LINK, -3},
        {"a directory at the temporary name, a FIFO at the file", DIR_AND_FIFO, -3},
        {"a directory at the temporary name, the app's file linked at the file",
         DIR_AND_HARD_LINK, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_sensor(); // one board for every process: each case starts clean
        in_private_etc("size=64k,mode=0777", [&] {
            ASSERT_EQ(mkdir(VICTIM_DIR, 0700), 0);
            ASSERT_EQ(chown(VICTIM_DIR, APP_UID, APP_UID), 0);
            int fd = open(VICTIM_FILE, O_WRONLY | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, SECRET, sizeof SECRET - 1), ssize_t(sizeof SECRET - 1));
            close(fd);
            ASSERT_EQ(chown(VICTIM_FILE, APP_UID, APP_UID), 0);
            if (c.plant == DIR_AND_HARD_LINK) {
                // Made by root: the kernel keeps an app from linking
                // another's file, a board's older kernel may not.
                ASSERT_EQ(link(VICTIM_FILE, CAL_FILE), 0);
            } else if (c.plant != DIR_AND_LINK && c.plant != DIR_AND_FIFO) {
                put_file(W1_TEXT);
            }
            EXPECT_EQ(in_process([&] {
                          EXPECT_EQ(setresgid(OTHER_APP, OTHER_APP, OTHER_APP), 0);
                          EXPECT_EQ(setresuid(OTHER_APP, OTHER_APP, OTHER_APP), 0);
                          switch (c.plant) {
                          case LINK_TO_FILE: return jint(symlink(VICTIM_FILE, CAL_TEMP));
                          case LINK_TO_NEW_NAME: return jint(symlink(VICTIM_NEW, CAL_TEMP));
                          case STALE_FILE: {
                              int f = open(CAL_TEMP, O_WRONLY | O_CREAT | O_EXCL, 0644);
                              return jint(f < 0 || write(f, "9 9 9 9 9", 9) != 9 || close(f));
                          }
                          case DIR_AND_LINK:
                              return jint(mkdir(CAL_TEMP, 0755) || symlink(VICTIM_FILE, CAL_FILE));
                          case DIR_AND_FIFO:
                              return jint(mkdir(CAL_TEMP, 0755) || mkfifo(CAL_FILE, 0666));
                          case DIR_AND_HARD_LINK: return jint(mkdir(CAL_TEMP, 0755));
                          }
                          return jint(-1);
                      }),
                      0)
                << "the other app could not plant";
            EXPECT_EQ(in_process([&] {
                          become_app(Etc::APP_MAY_NOT_CREATE);
                          sensor_calibrates(W2);
                          return calibrate();
                      }),
                      c.result);

            int victim = open(VICTIM_FILE, O_RDONLY);
            ASSERT_GE(victim, 0);
            EXPECT_EQ(bridge_test::drain(victim), SECRET) << "written through a link";
            close(victim);
            struct stat st;
            EXPECT_NE(lstat(VICTIM_NEW, &st), 0) << "a file made through a link";
            ASSERT_EQ(lstat(CAL_FILE, &st), 0);
            if (c.result == 0) {
                EXPECT_TRUE(S_ISREG(st.st_mode)) << "the calibration file is no plain file";
                EXPECT_EQ(st.st_uid, APP_UID);
                EXPECT_EQ(file_text(), W2_TEXT);
                EXPECT_EQ(etc_names(), (Names{"app-private", NAME}));
            } else {
                EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_CLOSE})) << "the sensor was asked";
            }
        });
    }
}

// The rename is durable only once the directory is synced: where the app
// cannot open /etc to sync it, the words are in the file but the call does
// not say done.
TEST_F(Compass, DirectoryThatCannotBeSyncedGivesMinusThree)
{
    in_private_etc("size=64k,mode=0733", [&] {
        put_file(W1_TEXT);
        EXPECT_EQ(in_process([&] {
                      become_app(Etc::APP_MAY_NOT_CREATE);
                      sensor_calibrates(W2);
                      return calibrate();
                  }),
                  -3);
        EXPECT_EQ(file_text(), W2_TEXT);
        EXPECT_EQ(etc_names(), Names{NAME});
    });
}

TEST_F(Compass, FullStorageKeepsTheEarlierFile)
{
    const struct { const char *what; const char *options; jint result; const char *text; } cases[] = {
        // The old file fills the one page: the new words find no room.
        {"no room for the words", "size=4k,mode=0755", -3, W1_TEXT},
        // No second file fits, but the old one can take the new words.
        {"no room for another file", "nr_inodes=2,mode=0755", 0, W2_TEXT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_sensor(); // one board for every process: each case starts clean
        in_private_etc(c.options, [&] {
            put_file(W1_TEXT);
            sensor_calibrates(W2);
            EXPECT_EQ(calibrate(), c.result);
            EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_IOCTL, FB_CLOSE}));
            EXPECT_EQ(file_text(), c.text);
            EXPECT_EQ(etc_names(), Names{NAME});
        });
    }
}

TEST_F(Compass, RenameThatFailsGivesMinusThreeAndKeepsTheEarlierFile)
{
    in_private_etc(SMALL, [&] {
        put_file(W1_TEXT);
        // A mount point cannot be renamed over.
        ASSERT_EQ(mount(CAL_FILE, CAL_FILE, private_etc::IGNORED, MS_BIND, nullptr), 0);
        sensor_calibrates(W2);
        EXPECT_EQ(calibrate(), -3);
        EXPECT_EQ(file_text(), W1_TEXT);
        EXPECT_EQ(etc_names(), Names{NAME});
    });
}

} // namespace
