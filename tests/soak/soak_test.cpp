// The descriptor soak: every native method of every library, called over
// and over as the app loads them, the drivers' answers alternating between
// success and failure (a refused open, a short read or write, a failing
// ioctl, the node removed and declared again).  Afterwards the process
// holds exactly the descriptors it held before.  SOAK_CALLS sets the calls
// per method (./dev.sh soak makes 100000).  The compass runs in a private
// /etc, so the suite needs root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "private_etc.h"
#include "testkit.h"

// The compass pauses 100 or 200 ms per call; here the pause is taken
// from libc's hands and skipped, so 10^5 calls fit in seconds.
extern "C" int nanosleep(const timespec *, timespec *) { return 0; }

namespace {

using testkit::Jvm;
using testkit::Library;

long calls_per_method()
{
    const char *n = getenv("SOAK_CALLS");
    return n ? atol(n) : 400;
}

// Each open descriptor and what it refers to.
std::map<int, std::string> descriptors()
{
    std::map<int, std::string> out;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == dirfd(d))
            continue;
        char link[256] = {};
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        out[fd] = n > 0 ? std::string(link, size_t(n)) : "?";
    }
    closedir(d);
    return out;
}

std::string listed(const std::map<int, std::string> &fds)
{
    std::string s;
    for (const auto &f : fds)
        s += std::to_string(f.first) + "->" + f.second + " ";
    return s;
}

long total_calls;

// Standard error to /dev/null for the scope: refused opens report
// themselves there, 10^5 times over.
struct Quiet {
    int saved = dup(2);
    Quiet()
    {
        std::fflush(stderr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~Quiet()
    {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }
};

// One method: how to call it, and the result when the driver succeeds
// (ANY where the driver's data decides it).
constexpr long long ANY = 1LL << 32; // no jint
struct Method {
    const char *name;
    std::function<long long(Jvm &)> call;
    long long ok;
};

// declare() lays the board out; fault k (k = 0, 1, ...) spoils it for one
// round.  Even rounds succeed, odd rounds take the faults in turn.
void soak(const char *lib, const std::function<void()> &declare,
          const std::vector<std::function<void()>> &faults,
          const std::vector<Method> &methods)
{
    long n = calls_per_method();
    Quiet quiet;
    for (long round = 0; round < n; round++) {
        testkit::World world;
        declare();
        bool failing = round % 2 == 1;
        if (failing)
            faults[size_t(round / 2) % faults.size()]();
        for (const Method &m : methods) {
            Jvm jvm;
            long long got = m.call(jvm);
            total_calls++;
            if (!failing && m.ok != ANY && got != m.ok) {
                ADD_FAILURE() << lib << "." << m.name << " round " << round
                              << " gave " << got;
                return;
            }
            if (jvm.outstanding() != 0) {
                ADD_FAILURE() << lib << "." << m.name << " kept VM memory";
                return;
            }
        }
    }
}

std::function<void()> script(const char *node, fb_op op, long result, int err,
                             const void *data = nullptr, size_t len = 0)
{
    return [=] {
        // As many answers as a round can ask for.
        for (int i = 0; i < 16; i++)
            fb_script(node, op, result, err, data, len);
    };
}
std::function<void()> removed(const char *node)
{
    return [=] { fb_remove(node); };
}

// A pseudo-terminal: the library opens its slave by path.
struct Pty {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    char path[64] = {};
    Pty()
    {
        if (master < 0 || grantpt(master) || unlockpt(master) ||
            ptsname_r(master, path, sizeof path))
            ADD_FAILURE() << "no pseudo-terminal";
    }
    ~Pty() { hang_up(); }
    void hang_up()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        total_calls = 0;
        {
            // The emulated board copies a caller's memory through a pipe
            // of its own, made at its first copy: the board's, not a
            // library's, so it is made before the count.
            testkit::World world;
            fb_node("/dev/segment", FB_RW);
            int fd = open("/dev/segment", O_RDWR);
            int32_t word = 0;
            EXPECT_EQ(write(fd, &word, sizeof word), ssize_t(sizeof word));
            EXPECT_EQ(ioctl(fd, _IOW('x', 1, int32_t), &word), 0);
            close(fd);
        }
        before_ = descriptors();
    }
    void TearDown() override
    {
        std::map<int, std::string> after = descriptors();
        EXPECT_EQ(listed(after), listed(before_));
        std::printf("soak: %ld rounds, %ld calls; descriptors before %zu, after %zu\n",
                    calls_per_method(), total_calls, before_.size(), after.size());
    }
    std::map<int, std::string> before_;
};

// The libraries with one node each, and the displays, whose refused open
// ends the process (their suites show that in a child): their faults come
// after the open.
TEST_F(Soak, NodeLibraries)
{
    Library corelamp("corelamp"), buzzer("buzzer"), toggles("togglebank"),
        segment("digitrow"), digit("boarddigit"), grid("pixelgrid"), prox("proximity");
    using Int = jint(JNIEnv *, jobject, jint);
    using None = jint(JNIEnv *, jobject);
    using Str = jint(JNIEnv *, jobject, jstring);
    auto led = corelamp.fn<Int>("Java_com_torvane_corelamp_CoreLampActivity_LEDControl");
    auto buzz = buzzer.fn<Int>("Java_com_torvane_buzzer_BuzzerActivity_BuzzerControl");
    auto t_open = toggles.fn<None>("Java_com_torvane_togglebank_ToggleBankActivity_Open");
    auto t_get = toggles.fn<None>("Java_com_torvane_togglebank_ToggleBankActivity_GetValue");
    auto t_close = toggles.fn<None>("Java_com_torvane_togglebank_ToggleBankActivity_Close");
    auto seg = segment.fn<Int>("Java_com_torvane_segment_SegmentActivity_SegmentControl");
    auto seg_io = segment.fn<Int>("Java_com_torvane_segment_SegmentActivity_SegmentIOControl");
    auto dig = digit.fn<Int>("Java_com_torvane_boarddigit_BoardDigitActivity_SegmentControl");
    auto dots = grid.fn<Str>("Java_com_torvane_pixelgrid_PixelGridActivity_PixelGridControl");
    auto near = prox.fn<None>("Java_com_torvane_proximity_ProximityActivity_getProximityValue");
    soak("corelamp", [] { fb_corelamp_node("/dev/corelamp", 0); fb_module_load(); },
         {script("/dev/corelamp", FB_OPEN, -1, ENXIO), removed("/dev/corelamp"),
          [] { fb_module_unload(); }},
         {{"LEDControl", [&](Jvm &j) { return led(j.env(), j.thiz(), 0x5A); }, 0}});

    soak("buzzer", [] { fb_node("/dev/buzzer", FB_RW); },
         {script("/dev/buzzer", FB_OPEN, -1, EACCES), script("/dev/buzzer", FB_WRITE, 0, 0),
          script("/dev/buzzer", FB_WRITE, -1, EIO), removed("/dev/buzzer")},
         {{"BuzzerControl", [&](Jvm &j) { return buzz(j.env(), j.thiz(), 1); }, 0}});

    static const int32_t switches = 0x81;
    static const uint8_t half[2] = {1, 2};
    // Open and Close around GetValue, and GetValue opening by itself.
    soak("togglebank",
         [] { fb_node("/dev/togglebank", FB_R); fb_set_value("/dev/togglebank", &switches, 4); },
         {script("/dev/togglebank", FB_OPEN, -1, ENODEV),
          script("/dev/togglebank", FB_READ, 0, 0, half, sizeof half),
          script("/dev/togglebank", FB_READ, -1, EIO), removed("/dev/togglebank")},
         {{"Open", [&](Jvm &j) { return t_open(j.env(), j.thiz()) > 0 ? 1 : 0; }, 1},
          {"GetValue", [&](Jvm &j) { return t_get(j.env(), j.thiz()); }, switches},
          {"Close", [&](Jvm &j) { return t_close(j.env(), j.thiz()); }, 0},
          {"GetValue", [&](Jvm &j) { return t_get(j.env(), j.thiz()); }, switches},
          {"Open", [&](Jvm &j) { return t_open(j.env(), j.thiz()) > 0 ? 1 : 0; }, 1},
          {"Close", [&](Jvm &j) { return t_close(j.env(), j.thiz()); }, 0}});

    soak("digitrow", [] { fb_node("/dev/segment", FB_RW); },
         {script("/dev/segment", FB_WRITE, 1, 0), script("/dev/segment", FB_WRITE, -1, EIO),
          script("/dev/segment", FB_IOCTL, -1, ENOTTY)},
         {{"SegmentControl", [&](Jvm &j) { return seg(j.env(), j.thiz(), 1234); }, 0},
          {"SegmentIOControl", [&](Jvm &j) { return seg_io(j.env(), j.thiz(), 3); }, 0}});

    soak("boarddigit", [] { fb_node("/dev/boarddigit", FB_RW); },
         {script("/dev/boarddigit", FB_WRITE, 2, 0), script("/dev/boarddigit", FB_WRITE, -1, EIO)},
         {{"SegmentControl", [&](Jvm &j) { return dig(j.env(), j.thiz(), 0x1234); }, 0}});

    soak("pixelgrid", [] { fb_node("/dev/pixelgrid", FB_RW); },
         {script("/dev/pixelgrid", FB_WRITE, 3, 0), script("/dev/pixelgrid", FB_WRITE, -1, EIO)},
         {{"PixelGridControl",
           [&](Jvm &j) { return dots(j.env(), j.thiz(), j.string(u"soak \u00e9")); }, 0},
          {"PixelGridControl (no characters)",
           [&](Jvm &j) { j.fail_next_chars(); return dots(j.env(), j.thiz(), j.string("x")); },
           0}});

    static const int32_t distance = 40;
    soak("proximity",
         [] { fb_node("/dev/proximity", FB_R); fb_set_value("/dev/proximity", &distance, 4); },
         {script("/dev/proximity", FB_OPEN, -1, EACCES),
          script("/dev/proximity", FB_READ, 0, 0, half, sizeof half),
          script("/dev/proximity", FB_READ, -1, EIO), removed("/dev/proximity")},
         {{"getProximityValue", [&](Jvm &j) { return near(j.env(), j.thiz()); }, distance}});
}

TEST_F(Soak, CharacterLcd)
{
    Library lcd("charpanel");
    using Int = jint(JNIEnv *, jobject, jint);
    using None = jint(JNIEnv *, jobject);
    const char *P = "Java_com_torvane_charpanel_CharPanelActivity_";
    auto sym = [&](const char *m) { return std::string(P) + m; };
    auto out = lcd.fn<jint(JNIEnv *, jobject, jstring, jstring)>(sym("CharPanelOut").c_str());
    auto blink = lcd.fn<Int>(sym("IOCtlBlink").c_str());
    auto cursor = lcd.fn<Int>(sym("IOCtlCursor").c_str());
    auto display = lcd.fn<Int>(sym("IOCtlDisplay").c_str());
    auto home = lcd.fn<None>(sym("IOCtlReturnHome").c_str());
    auto clear = lcd.fn<None>(sym("IOCtlClear").c_str());
    auto pos = lcd.fn<Int>(sym("IOCtlPos").c_str());
    auto byte = lcd.fn<jint(JNIEnv *, jobject, jstring)>(sym("IOCtlWriteByte").c_str());
    auto init = lcd.fn<void()>("initialize");
    auto ioctol = lcd.fn<int(unsigned int, const char *)>("CharPanelIoctol");
    const char *N = "/dev/charpanel";

    soak("charpanel", [=] { fb_device_node(N, "charpanel", FB_W); },
         {script(N, FB_OPEN, -1, EBUSY), script(N, FB_IOCTL, -1, EIO),
          script(N, FB_WRITE, 2, 0), removed(N)},
         {{"CharPanelOut",
           [&](Jvm &j) { return out(j.env(), j.thiz(), j.string("first"), j.string("second")); },
           6},
          {"CharPanelOut (no characters)",
           [&](Jvm &j) {
               j.fail_next_chars(1);
               return out(j.env(), j.thiz(), j.string("a"), j.string("b"));
           },
           -EINVAL},
          {"IOCtlBlink", [&](Jvm &j) { return blink(j.env(), j.thiz(), 1); }, 0},
          {"IOCtlCursor", [&](Jvm &j) { return cursor(j.env(), j.thiz(), 1); }, 0},
          {"IOCtlDisplay", [&](Jvm &j) { return display(j.env(), j.thiz(), 1); }, 0},
          {"IOCtlReturnHome", [&](Jvm &j) { return home(j.env(), j.thiz()); }, 0},
          {"IOCtlClear", [&](Jvm &j) { return clear(j.env(), j.thiz()); }, 0},
          {"IOCtlPos", [&](Jvm &j) { return pos(j.env(), j.thiz(), 40); }, 0},
          {"IOCtlWriteByte", [&](Jvm &j) { return byte(j.env(), j.thiz(), j.string("ab")); }, 0},
          {"initialize", [&](Jvm &) { init(); return 0L; }, 0},
          {"CharPanelIoctol", [&](Jvm &) { return long(ioctol(0x4004BC08, "xy")); }, 0}});
}

TEST_F(Soak, Compass)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the compass's private /etc needs root";
    ASSERT_EQ(private_etc::enter(), 0);
    ASSERT_EQ(private_etc::tmpfs("size=64k,mode=0755"), 0);
    before_ = descriptors();
    Library compass("magsense");
    using None = jint(JNIEnv *, jobject);
    auto heading = compass.fn<None>("Java_com_torvane_magsense_MagsenseActivity_MagsenseControl");
    auto cal = compass.fn<None>("Java_com_torvane_magsense_MagsenseActivity_MagsenseCal");
    const char *N = "/dev/magsense_sensor";
    const char *FILE_PATH = "/etc/compass_cal_data.txt";
    static const uint8_t words[10] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0};
    static const uint8_t north[2] = {90, 0};
    auto put = [=](const char *text) {
        int fd = open(FILE_PATH, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t n = write(fd, text, strlen(text));
        (void)n;
        close(fd);
    };

    soak("magsense",
         [=] {
             fb_node(N, FB_RW);
             put("1 2 3 4 5\n");
             // Per round: the heading, then a calibration's words.
             fb_script(N, FB_IOCTL, 0, 0, nullptr, 0);
             fb_script(N, FB_IOCTL, 0, 0, north, sizeof north);
             fb_script(N, FB_IOCTL, 0, 0, nullptr, 0);
             fb_script(N, FB_IOCTL, 0, 0, words, sizeof words);
         },
         {script(N, FB_OPEN, -1, EACCES), [=] { put("1 2 3"); }, [=] { unlink(FILE_PATH); },
          [=] { fb_reset(); fb_node(N, FB_RW); put("1 2 3 4 5"); script(N, FB_IOCTL, -1, EIO)(); },
          [=] { fb_reset(); fb_node(N, FB_RW); put("1 2 3 4 5"); script(N, FB_WRITE, 4, 0)(); },
          removed(N)},
         {{"MagsenseControl", [&](Jvm &j) { return heading(j.env(), j.thiz()); }, 90},
          {"MagsenseCal", [&](Jvm &j) { return cal(j.env(), j.thiz()); }, 0}});
}

// The serial line on real pseudo-terminals.  Its descriptor is the
// caller's: each round closes what its open gave.
TEST_F(Soak, SerialLine)
{
    Library serial("SerialLine");
    const char *P = "Java_com_SerialLine_SerialLine_";
    auto sym = [&](const char *m) { return std::string(P) + m; };
    auto s_open = serial.fn<jint(JNIEnv *, jobject, jstring, jstring, jint, jint)>(sym("open").c_str());
    auto s_close = serial.fn<jint(JNIEnv *, jobject, jint)>(sym("close").c_str());
    auto s_write = serial.fn<jint(JNIEnv *, jobject, jint, jstring, jint)>(sym("write").c_str());
    auto s_read = serial.fn<jstring(JNIEnv *, jobject, jint, jint)>(sym("read").c_str());
    auto s_readbin = serial.fn<jint(JNIEnv *, jobject, jint, jcharArray, jint)>(sym("readbin").c_str());
    auto s_writebin = serial.fn<jint(JNIEnv *, jobject, jint, jcharArray, jint)>(sym("writebin").c_str());
    auto s_input = serial.fn<jint(JNIEnv *, jobject, jint)>(sym("isInput").c_str());

    long n = calls_per_method();
    Quiet quiet;
    for (long round = 0; round < n; round++) {
        Pty pty;
        Jvm jvm;
        JNIEnv *env = jvm.env();
        jobject me = jvm.thiz();
        int fault = round % 2 ? int(round / 2 % 3) : -1;
        const char *path = fault == 0 ? "/dev/no-such-serial" : pty.path;
        const char *speed = fault == 1 ? "115201" : "115200";
        int fd = s_open(env, me, jvm.string(path), jvm.string(speed), 0, 0);
        total_calls++;
        if (fault < 0) {
            ASSERT_GT(fd, 2) << "round " << round;
        } else if (fault < 2) {
            ASSERT_EQ(fd, fault == 0 ? -1 : -2) << "round " << round;
            fd = open("/dev/null", O_RDONLY); // the rest fail on what no terminal is
            ASSERT_GE(fd, 0);
        } else {
            pty.hang_up(); // reads and writes now fail with EIO
        }
        bool ok = fault < 0;
        int w = s_write(env, me, fd, jvm.string("ping"), 4);
        EXPECT_EQ(w, ok ? 4 : -1) << "round " << round;
        jstring got = s_read(env, me, fd, 100);
        (void)got;
        jcharArray a = jvm.chars(std::vector<jchar>(8, 'x'));
        int wb = s_writebin(env, me, fd, a, 8);
        EXPECT_EQ(wb, ok ? 8 : -1) << "round " << round;
        jint input = s_input(env, me, fd);
        jint rb = s_readbin(env, me, fd, a, 8);
        if (ok) {
            // The far end echoes nothing: the line holds no input.
            EXPECT_EQ(input, 0);
            EXPECT_EQ(rb, 0);
        }
        EXPECT_EQ(s_close(env, me, fd), 0);
        total_calls += 6;
        EXPECT_EQ(jvm.outstanding(), 0);
        if (HasFailure())
            return;
    }
}

} // namespace
