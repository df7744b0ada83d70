// boardtest - every bridge against the emulated board's drivers built as a
// kernel module (fakeboard/kmod), inside the test VM.  Linked statically
// with every bridge's own source and the test kit's stand-in JVM.
//
// The module's nodes are at the board's paths; its control directory,
// /sys/kernel/fakeboard/<node>/, sets what the board holds and shows what
// each driver received ("log": one line a call).  Every result is one
// console line for the host, named "<library>.<Method> <case>":
//   VMT ok <name>
//   VMT fail <name>: <detail>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <vector>

#include <jni.h>

#include "kernel_answers.h"
#include "bridge_test.h"
#include "report.h"
#include "testkit.h"

// C linkage gives these declarations the unmangled names the linker needs to find the bridges' own
// definitions. The tests call those directly, with no method lookup by a JVM in between.
#define NATIVE extern "C" JNIEXPORT
NATIVE jint JNICALL Java_com_torvane_corelamp_CoreLampActivity_LEDControl(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_buzzer_BuzzerActivity_BuzzerControl(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_togglebank_ToggleBankActivity_Open(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_torvane_togglebank_ToggleBankActivity_GetValue(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_torvane_togglebank_ToggleBankActivity_Close(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_torvane_segment_SegmentActivity_SegmentControl(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_segment_SegmentActivity_SegmentIOControl(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_boarddigit_BoardDigitActivity_SegmentControl(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_pixelgrid_PixelGridActivity_PixelGridControl(JNIEnv *, jobject, jstring);
NATIVE jint JNICALL Java_com_torvane_proximity_ProximityActivity_getProximityValue(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_SerialLine_SerialLine_open(JNIEnv *, jobject, jstring, jstring, jint, jint);
NATIVE jint JNICALL Java_com_SerialLine_SerialLine_close(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_SerialLine_SerialLine_write(JNIEnv *, jobject, jint, jstring, jint);
NATIVE jstring JNICALL Java_com_SerialLine_SerialLine_read(JNIEnv *, jobject, jint, jint);
NATIVE jint JNICALL Java_com_SerialLine_SerialLine_readbin(JNIEnv *, jobject, jint, jcharArray, jint);
NATIVE jint JNICALL Java_com_SerialLine_SerialLine_writebin(JNIEnv *, jobject, jint, jcharArray, jint);
NATIVE jint JNICALL Java_com_SerialLine_SerialLine_isInput(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_CharPanelOut(JNIEnv *, jobject, jstring, jstring);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_IOCtlBlink(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_IOCtlCursor(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_IOCtlDisplay(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_IOCtlReturnHome(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_IOCtlClear(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_IOCtlPos(JNIEnv *, jobject, jint);
NATIVE jint JNICALL Java_com_torvane_charpanel_CharPanelActivity_IOCtlWriteByte(JNIEnv *, jobject, jstring);
// Not a JNI entry, so it takes no environment or object. The LCD test uses it to send a request
// number of its own choosing.
NATIVE int CharPanelIoctol(unsigned int, const char *);
NATIVE jint JNICALL Java_com_torvane_magsense_MagsenseActivity_MagsenseControl(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_torvane_magsense_MagsenseActivity_MagsenseCal(JNIEnv *, jobject);

// The Android log for the displays: one line on standard error, its
// priority and tag first, so that a test can read what was logged.
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    // A message of 512 characters or more is cut to 511 and still ends in a null byte.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // Written straight to descriptor 2 with no stdio buffer, so the line is out even if the
    // process exits right after. No line end is added: the caller's text must bring its own.
    return dprintf(2, "log %d %s %s", prio, tag, text);
}

namespace {

// Keeps its trailing slash because control() appends the node's name directly.
const char CONTROL[] = "/sys/kernel/fakeboard/";
// MagsenseCal leaves its words here and MagsenseControl reads them back, so the compass test both
// inspects this file and moves it away.
const char CAL_FILE[] = "/etc/compass_cal_data.txt";


// Must stay above env and thiz: objects in one source file are initialised in the order they are
// declared, and both take their value from this one.
testkit::Jvm jvm;
JNIEnv *env = jvm.env();
jobject thiz = jvm.thiz();
using bridge_test::in_child;
using bridge_test::stderr_of;

// The attribute makes the compiler check each call's arguments against its format string, as it
// does for printf.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // Longer results are cut to 1023 characters, which is why joined logs are added to a detail
    // with + and not passed through here.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

void result(bool ok, const std::string &name, const std::string &detail)
{
    // The detail goes in as an argument, never as the format, so a percent sign in a log line or
    // file text is printed as it stands.
    vmt_result(ok, name.c_str(), "%s", detail.c_str());
}

std::string slurp(const std::string &path)
{
    // A file that cannot be opened yields its path and error text in angle brackets. Comparisons
    // with the wanted text then fail, and the reason appears in the failure's detail.
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "<" + path + ": " + strerror(errno) + ">";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(fd);
    return out;
}

// ---- the control directory ----

std::string control(const char *node, const char *attr)
{
    return std::string(CONTROL) + node + "/" + attr;
}

// What an attribute shows, its line end dropped.
std::string get(const char *node, const char *attr)
{
    // Drops one line end at most, so an attribute showing "4660\n" compares equal to "4660".
    // Spaces stay, which matters for the LCD's padded lines.
    std::string s = slurp(control(node, attr));
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// 0, or the errno of the attribute's refusal.
int store(const char *node, const char *attr, const std::string &value)
{
    int fd = open(control(node, attr).c_str(), O_WRONLY);
    // The whole value goes in a single write, since an attribute handles each write as a complete
    // value. The errno is picked up here, before close can change it.
    int err = fd >= 0 && write(fd, value.data(), value.size()) == ssize_t(value.size()) ? 0 : errno;
    if (fd >= 0)
        close(fd);
    return err;
}

bool set(const char *node, const char *attr, const std::string &value)
{
    // Success prints nothing; a refusal becomes a failed result named after the attribute. Callers
    // here ignore the return value and carry on, so a case that fails later may have its cause in
    // an earlier "control" line.
    int err = store(node, attr, value);
    if (err)
        result(false, format("control %s/%s", node, attr),
               format("cannot set '%s': %s", value.c_str(), strerror(err)));
    return !err;
}

// Storing "0" empties the node's log. Any case that calls a bridge without expect() has to do this
// itself, or its calls show up in the next comparison.
void clear_log(const char *node) { set(node, "log", "0"); }

std::string join(const std::vector<std::string> &lines)
{
    // For failure details only: {"open 0x1 0", "close"} becomes "open 0x1 0|close".
    std::string out;
    for (const std::string &l : lines)
        out += (out.empty() ? "" : "|") + l;
    return out;
}

// The driver's calls since the log was last emptied, one line each.
std::vector<std::string> log_of(const char *node)
{
    std::vector<std::string> lines;
    std::string s = slurp(control(node, "log"));
    size_t at = 0, nl;
    // Only text that ends in a line end counts as a call; a remainder after the last one is
    // dropped.
    while ((nl = s.find('\n', at)) != std::string::npos) {
        lines.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

// The log shows the flags as the kernel holds them, so its own flag is added to the caller's. The
// "0x" is written out because "%#x" prints a plain "0" for zero, which O_RDONLY would give
// wherever the added flag is 0.
std::string opened(unsigned int flags) { return format("open 0x%x 0", flags | kernel_answers::KERNEL_LARGEFILE); }

// Checks the call's answer and what the driver saw, then empties the log.
void expect(const std::string &name, long got, long want, const char *node,
            const std::vector<std::string> &calls)
{
    // The bridge has already run by now, as its answer is an argument, so the log holds its calls.
    // Those must match in number, order and text.
    std::vector<std::string> seen = log_of(node);
    std::string detail;
    if (got != want)
        detail = format("returned %ld, want %ld; ", got, want);
    // A wrong answer and a wrong log are reported together in one detail; an empty detail means
    // the case passed.
    if (seen != calls)
        detail += "driver saw [" + join(seen) + "], want [" + join(calls) + "]";
    result(detail.empty(), name, detail);
    clear_log(node);
}


std::string hex(const void *data, size_t len)
{
    // Bytes come out in memory order, two digits each, as in the drivers' logs: a little-endian
    // 16-bit 0x1234 gives "3412".
    std::string out;
    for (size_t i = 0; i < len; i++)
        out += format("%02x", static_cast<const uint8_t *>(data)[i]);
    return out;
}

// For the length of a case, something else in a node's place: nothing,
// a directory, a FIFO, or a character device of another driver.
class Swapped {
public:
    // With missing, nothing is put in the node's place, so the destructor has nothing to remove.
    enum Kind { missing, directory, fifo, device };
    // The device number counts only for the kind device; the other kinds ignore it.
    Swapped(const char *path, Kind kind, dev_t dev = 0)
        : path_(path), away_(std::string(path) + ".away"), kind_(kind)
    {
        // The node is renamed, not deleted, so the very same node comes back afterwards. This has
        // to precede the creation below, which would fail on an existing path.
        rename(path_.c_str(), away_.c_str());
        if (kind == directory)
            mkdir(path, 0755);
        else if (kind == fifo)
            mkfifo(path, 0666);
        else if (kind == device)
            mknod(path, S_IFCHR | 0666, dev);
    }
    ~Swapped()
    {
        if (kind_ == directory)
            rmdir(path_.c_str());
        else if (kind_ != missing)
            unlink(path_.c_str());
        rename(away_.c_str(), path_.c_str());
    }
    // A copy would run the destructor a second time and remove the node that the first run had
    // just put back.
    Swapped(const Swapped &) = delete;
    Swapped &operator=(const Swapped &) = delete;

private:
    std::string path_, away_;
    Kind kind_;
};

dev_t device_of(const char *path)
{
    // Takes st_rdev, the device a node stands for, and not st_dev, the file system it lies on. A
    // path that cannot be examined gives 0.
    struct stat st;
    return stat(path, &st) == 0 ? st.st_rdev : 0;
}

const char DISPLAY_ERROR[] = "Device Open ERROR!\n";

// A display's log-and-exit on a missing node, in a child process.
void expect_exit(const std::string &name, const char *path, const char *tag,
                 const std::function<void()> &call)
{
    // The node is moved away before the child starts, and this object puts it back once the
    // child's result is in.
    Swapped gone(path, Swapped::missing);
    auto e = in_child(call);
    // Built the way __android_log_print above writes it. For "SegmentActivity" that is "log 6
    // SegmentActivity Device Open ERROR!" and a line end, where 6 is Android's error priority.
    std::string want = format("log 6 %s %s", tag, DISPLAY_ERROR);
    result(e.status == 1 && e.err == want, name,
           format("exit status %d, standard error '%s', want 1 and '%s'", e.status,
                  e.err.c_str(), want.c_str()));
}

// ---- the compass ----

jint heading() { return Java_com_torvane_magsense_MagsenseActivity_MagsenseControl(env, thiz); }
jint calibrate() { return Java_com_torvane_magsense_MagsenseActivity_MagsenseCal(env, thiz); }

// The cases build on each other. The first calibration writes the file that heading() hands back
// to the driver, and the count of calibrations checked further down includes that first one.
void test_compass()
{
    const char *node = "magsense_sensor";
    // The attribute takes words in hex, and the driver's log shows them as little-endian bytes: 12
    // is "1200", ffee is "eeff", 100 is "0001" and 8000 is "0080". The request 0x800a4d02 carries
    // their total size, 0x0a or ten bytes.
    const std::vector<std::string> cal_calls = {
        opened(O_RDWR), "ioctl 0x4d00 0 - -", "ioctl 0x800a4d02 0 - 1200eeff000000010080", "close"};

    set(node, "next_calibration", "12 ffee 0 100 8000");
    set(node, "heading", "4660");
    clear_log(node);
    expect("magsense.MagsenseCal delivers the words", calibrate(), 0, node, cal_calls);
    std::string text = slurp(CAL_FILE);
    // The words are signed 16-bit values widened to 32 bits before being printed in hex. So ffee,
    // with its top bit set, appears as ffffffee and 8000 as ffff8000, while 100 stays as it is.
    result(text == "12 ffffffee 0 100 ffff8000", "magsense.MagsenseCal file holds the words",
           "file holds '" + text + "'");

    // The decimal 4660 set above is 0x1234, logged as the bytes "3412". The ten bytes written
    // equal those the calibration delivered, so the widened text in the file goes back to the same
    // 16-bit words.
    expect("magsense.MagsenseControl hands the words back, reads the heading", heading(), 0x1234,
           node,
           {opened(O_RDWR), "write 10 10 1200eeff000000010080", "ioctl 0x4d01 0 - -",
            "ioctl 0x80024d03 0 - 3412", "close"});
    std::string in_use = get(node, "in_use");
    result(in_use == "12 ffee 0 100 8000", "magsense.MagsenseControl words in use",
           "in use: " + in_use);

    // A heading with its top bit set is not negative.
    set(node, "heading", "65535");
    jint h = heading();
    // Kept as a signed 16-bit value, 0xffff would come back as -1, which is also the answer for a
    // missing node.
    result(h == 65535, "magsense.MagsenseControl heading 0xffff", format("heading %d", h));
    // heading() ran without expect(), so its calls are still in the log.
    clear_log(node);

    // With a step each calibration yields words of its own.
    set(node, "calibration_step", "1");
    calibrate();
    calibrate();
    text = slurp(CAL_FILE);
    // The last file is one step on from the starting words, not two: 12 became 13 and ffee became
    // ffef, shown widened. The count is 3 because the first calibration of this test is included.
    result(text == "13 ffffffef 1 101 ffff8001" && get(node, "calibrations") == "3",
           "magsense.MagsenseCal words step on per calibration",
           "file holds '" + text + "' after " + get(node, "calibrations") + " calibrations");
    set(node, "calibration_step", "0");
    clear_log(node);

    // Node missing: both refuse, the file is left as it is.
    rename("/dev/magsense_sensor", "/dev/magsense_sensor.away");
    // Both are called while the node is away, calibrate() first. The file is read afterwards and
    // compared with the text of the last successful calibration.
    jint c = calibrate(), r = heading();
    std::string after = slurp(CAL_FILE);
    result(c == -1 && r == -1 && after == text, "magsense.MagsenseCal/MagsenseControl node missing",
           format("MagsenseCal %d, MagsenseControl %d, file '%s'", c, r, after.c_str()));
    rename("/dev/magsense_sensor.away", "/dev/magsense_sensor");

    // No calibration file: the node is opened and closed, nothing sent.
    rename(CAL_FILE, "/etc/cal.away");
    // The answer -2 sets a missing file apart from a missing node, which gives -1. The log shows
    // that the node is opened before the file is looked for.
    expect("magsense.MagsenseControl no calibration file", heading(), -2, node,
           {opened(O_RDWR), "close"});
    rename("/etc/cal.away", CAL_FILE);
}

// ---- the LEDs, beside the board's module ----

jint led(jint v) { return Java_com_torvane_corelamp_CoreLampActivity_LEDControl(env, thiz, v); }

void test_leds()
{
    // This test reads no driver log for the LEDs, so the return value is all that is checked.
    jint r = led(5);
    result(r == 0, "corelamp.LEDControl lights the LEDs", format("returned %d", r));

    // Another process holds the node.
    int up[2], hold[2];
    // Two pipes keep the processes in step: on "up" the child reports whether it has the node
    // open, and on "hold" it waits until the parent is finished.
    if (pipe(up) || pipe(hold))
        return;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/corelamp", O_WRONLY);
        char c = fd >= 0 ? 'y' : 'n';
        // The child must drop its own copy of this write end. Otherwise its read below would never
        // see the end of the pipe, and the parent's waitpid would hang.
        close(hold[1]);
        if (write(up[1], &c, 1) != 1 || read(hold[0], &c, 1) < 0)
            _exit(1);
        _exit(0);
    }
    // With the parent's copy closed, the read below returns 0 if the child dies before reporting,
    // instead of blocking for good.
    close(up[1]);
    close(hold[0]);
    char c = 0;
    // Waits for the child's report, so the bridge is not called before the node is held. A child
    // that could not open it sends 'n', and the case fails.
    bool held = read(up[0], &c, 1) == 1 && c == 'y';
    r = led(1);
    result(held && r == -EBUSY, "corelamp.LEDControl held node", format("returned %d, want -16", r));
    // Closing the last write end gives the child its end of file. It then exits, which releases
    // the node for the cases that follow.
    close(hold[1]);
    waitpid(pid, nullptr, 0);
    close(up[0]);

    // Descriptor 0 is closed at once, nothing written.
    auto e = in_child([] {
        // An open gets the lowest free number, so closing 0 makes the bridge receive exactly that
        // one. The failing fcntl then shows it was closed again. A child does this so that the
        // test keeps its own standard input.
        close(0);
        jint got = led(0xFF);
        _exit(got == 0 && fcntl(0, F_GETFD) == -1 ? 0 : 1);
    });
    result(e.status == 0, "corelamp.LEDControl descriptor 0", format("child status %d", e.status));
    {
        // The braces bound the swap: the real node is back before the next case starts.
        Swapped gone("/dev/corelamp", Swapped::missing);
        r = led(1);
        result(r == -ENOENT, "corelamp.LEDControl node missing", format("returned %d", r));
    }
    {
        // A directory cannot be opened for writing, so the refusal comes from the open itself.
        Swapped dir("/dev/corelamp", Swapped::directory);
        r = led(1);
        result(r == -EISDIR, "corelamp.LEDControl node a directory", format("returned %d", r));
    }
}

// ---- the buzzer ----

jint buzz(jint v) { return Java_com_torvane_buzzer_BuzzerActivity_BuzzerControl(env, thiz, v); }

void test_buzzer()
{
    const char *node = "buzzer";
    clear_log(node);
    // Only the lowest byte reaches the driver: 0x101 is written as 01 and -1 as ff.
    expect("buzzer.BuzzerControl low byte", buzz(0x101), 0, node,
           {opened(O_WRONLY), "write 1 1 01", "close"});
    expect("buzzer.BuzzerControl -1", buzz(-1), 0, node, {opened(O_WRONLY), "write 1 1 ff", "close"});
    {
        Swapped gone("/dev/buzzer", Swapped::missing);
        // The empty list is part of the check: the open fails in the file system, so the driver
        // must have seen nothing.
        expect("buzzer.BuzzerControl node missing", buzz(1), -ENOENT, node, {});
    }
    {
        Swapped dir("/dev/buzzer", Swapped::directory);
        expect("buzzer.BuzzerControl node a directory", buzz(1), -EISDIR, node, {});
    }
}

// ---- the switches ----

jint bank_open() { return Java_com_torvane_togglebank_ToggleBankActivity_Open(env, thiz); }
jint bank_get() { return Java_com_torvane_togglebank_ToggleBankActivity_GetValue(env, thiz); }
jint bank_close() { return Java_com_torvane_togglebank_ToggleBankActivity_Close(env, thiz); }

void test_switches()
{
    // The value attribute takes bytes in hex, in the order a read delivers them; "05000000" is
    // therefore the little-endian number 5.
    const char *node = "togglebank";
    set(node, "value", "05000000");
    clear_log(node);
    jint fd = bank_open();
    // Zero does not count as success here: the last case of this test shows that descriptor 0 is
    // never kept.
    result(fd > 0, "togglebank.Open holds the node", format("returned %d", fd));
    // The answer was checked just above, so 0 against 0 leaves only the log to compare.
    expect("togglebank.Open opens read-only", 0, 0, node, {opened(O_RDONLY)});
    // There is no open in the log: the read uses the descriptor that Open left held.
    expect("togglebank.GetValue reads four bytes", bank_get(), 5, node, {"read 4 4 05000000"});
    expect("togglebank.Close closes", bank_close(), 0, node, {"close"});

    // Two bytes of four: a short read.
    set(node, "value", "0700");
    // Nothing is held after the close above, so GetValue opens the node itself. It leaves it open
    // even when the read falls short, which the "close" in the next case confirms.
    expect("togglebank.GetValue opens first, short read", bank_get(), -1, node,
           {opened(O_RDONLY), "read 4 2 0700"});
    expect("togglebank.Close after GetValue", bank_close(), 0, node, {"close"});
    expect("togglebank.Close with nothing held", bank_close(), 0, node, {});
    {
        Swapped gone("/dev/togglebank", Swapped::missing);
        // The calls run in the order written. With the node gone, the first two pass on the open's
        // errno, and Close still answers 0 because nothing is held.
        jint o = bank_open(), g = bank_get(), c = bank_close();
        result(o == -ENOENT && g == -ENOENT && c == 0, "togglebank.Open/GetValue/Close node missing",
               format("Open %d, GetValue %d, Close %d", o, g, c));
    }
    {
        // A directory opens read-only; reading it is refused.
        Swapped dir("/dev/togglebank", Swapped::directory);
        jint o = bank_open(), g = bank_get(), c = bank_close();
        // A failed read gives a plain -1, unlike a failed open, which gives the negated errno.
        // Close is still needed, as the directory's descriptor is held.
        result(o > 0 && g == -1 && c == 0, "togglebank.Open/GetValue/Close node a directory",
               format("Open %d, GetValue %d, Close %d", o, g, c));
    }
    // The open gives descriptor 0, which is never held.
    clear_log(node);
    // The child inherits the bridge's state, so this case relies on the parent holding nothing at
    // this point.
    auto e = in_child([] {
        close(0);
        _exit(bank_open() == -EBADF && bank_get() == -EBADF ? 0 : 1);
    });
    // The log belongs to the node and not to a process, so the parent sees the child's calls. Two
    // pairs of open and close show that neither call kept the descriptor.
    expect("togglebank.Open/GetValue descriptor 0 is not held", e.status, 0, node,
           {opened(O_RDONLY), "close", opened(O_RDONLY), "close"});
    set(node, "value", "00000000");
}

// ---- the displays ----

jint segment(jint v) { return Java_com_torvane_segment_SegmentActivity_SegmentControl(env, thiz, v); }
jint segment_io(jint c) { return Java_com_torvane_segment_SegmentActivity_SegmentIOControl(env, thiz, c); }
jint digits(jint v) { return Java_com_torvane_boarddigit_BoardDigitActivity_SegmentControl(env, thiz, v); }
jint grid(jstring s) { return Java_com_torvane_pixelgrid_PixelGridActivity_PixelGridControl(env, thiz, s); }

void test_displays()
{
    // O_RDWR is 2, so this is 0x1002 before opened() adds the kernel's own flag.
    const unsigned int SYNC_RDWR = O_RDWR | 0x1000;
    clear_log("segment");
    // 258 is 0x102, and all four bytes go out in little-endian order: 02 01 00 00.
    expect("digitrow.SegmentControl four bytes", segment(258), 0, "segment",
           {opened(SYNC_RDWR), "write 4 4 02010000", "close"});
    // The Java integer becomes the request number unchanged, with 0 as the argument.
    expect("digitrow.SegmentIOControl passes the command", segment_io(0x1234), 0, "segment",
           {opened(SYNC_RDWR), "ioctl 0x1234 0 - -", "close"});
    // The size bits ask for four bytes at argument 0: the driver does not
    // read them, nothing faults.
    expect("digitrow.SegmentIOControl command with a size", segment_io(0x40044d00), 0, "segment",
           {opened(SYNC_RDWR), "ioctl 0x40044d00 0 - -", "close"});
    // The kernel answers FIOCLEX itself: the driver never sees it.
    expect("digitrow.SegmentIOControl the kernel's own command", segment_io(0x5451), 0, "segment",
           {opened(SYNC_RDWR), "close"});
    expect_exit("digitrow.SegmentControl node missing ends the process", "/dev/segment",
                "SegmentActivity", [] { segment(1); });
    expect_exit("digitrow.SegmentIOControl node missing ends the process", "/dev/segment",
                "SegmentActivity", [] { segment_io(1); });

    clear_log("boarddigit");
    expect("boarddigit.SegmentControl four bytes", digits(-1), 0, "boarddigit",
           {opened(SYNC_RDWR), "write 4 4 ffffffff", "close"});
    expect_exit("boarddigit.SegmentControl node missing ends the process", "/dev/boarddigit",
                "BoardDigitActivity", [] { digits(1); });

    clear_log("pixelgrid");
    // Five bytes for five letters: the string's terminating null is not sent.
    expect("pixelgrid.PixelGridControl text", grid(jvm.string("HELLO")), 0, "pixelgrid",
           {opened(SYNC_RDWR), "write 5 5 48454c4c4f", "close"});
    // Two characters become three bytes, c3 a9 for the first and 21 for the "!". The length
    // written must therefore be counted in bytes.
    expect("pixelgrid.PixelGridControl modified UTF-8", grid(jvm.string(u"\u00e9!")), 0, "pixelgrid",
           {opened(SYNC_RDWR), "write 3 3 c3a921", "close"});
    // The string is made inside the child, so whatever the exit leaves unreleased there does not
    // reach the tally main checks at the end.
    expect_exit("pixelgrid.PixelGridControl node missing ends the process", "/dev/pixelgrid",
                "PixelGridActivity", [] { grid(jvm.string("X")); });
}

// ---- the proximity sensor ----

jint proximity() { return Java_com_torvane_proximity_ProximityActivity_getProximityValue(env, thiz); }

void test_proximity()
{
    const char *node = "proximity";
    // Each row gives the bytes the driver serves, the answer wanted and the log line of a single
    // read. The two bytes "3412" still make 0x1234, so bytes not delivered count as zero;
    // "f6ffffff" is 0xfffffff6, or -10.
    const struct {
        const char *name, *value;
        jint want;
        const char *read;
    } cases[] = {
        {"proximity.getProximityValue eleven samples", "34120000", 0x1234, "read 4 4 34120000"},
        {"proximity.getProximityValue short reads", "3412", 0x1234, "read 4 2 3412"},
        {"proximity.getProximityValue no reading", "", 0, "read 4 0 -"},
        {"proximity.getProximityValue negative", "f6ffffff", -10, "read 4 4 f6ffffff"},
    };
    // Writing zero bytes never reaches a sysfs attribute's handler, so an empty value is sent as a
    // lone line end.
    for (const auto &c : cases) {
        set(node, "value", *c.value ? c.value : "\n");
        clear_log(node);
        std::vector<std::string> calls = {opened(O_RDONLY)};
        // One open, the same read line eleven times, one close: a reading lost or added changes
        // the count and fails the case.
        calls.insert(calls.end(), 11, c.read);
        calls.push_back("close");
        expect(c.name, proximity(), c.want, node, calls);
    }
    {
        Swapped gone("/dev/proximity", Swapped::missing);
        jint r = 0;
        // Runs the bridge in this process, so that r can be set through the reference. The text
        // wanted is in perror's form, the path and then the error.
        std::string err = stderr_of([&r] { r = proximity(); });
        result(r == -1 && err == "/dev/proximity: No such file or directory\n",
               "proximity.getProximityValue node missing",
               format("returned %d, standard error '%s'", r, err.c_str()));
    }
    {
        // The LCD's node: its driver has no read.
        Swapped lcd("/dev/proximity", Swapped::device, device_of("/dev/charpanel"));
        jint r = proximity();
        // No read succeeds on such a node, yet the open does, so the answer is 0 and not the -1 of
        // a missing node.
        result(r == 0, "proximity.getProximityValue node of a driver without reads",
               format("returned %d", r));
    }
    clear_log(node);
}

// ---- the LCD ----

jint lcd_out(const char *a, const char *b)
{
    return Java_com_torvane_charpanel_CharPanelActivity_CharPanelOut(env, thiz, jvm.string(a),
                                                                     jvm.string(b));
}

// The command block as the driver receives it.
std::string block(int display, int cursor, int blink, int position, int data)
{
    // The named arguments land at offsets 2, 3, 4, 9 and 12, and the bytes after offset 12 are
    // zero by initialisation. Each is cut to one byte, so a position of 300 would appear as 44.
    const uint8_t b[28] = {0, 0, uint8_t(display), uint8_t(cursor), uint8_t(blink), 0, 1, 1, 0,
                           uint8_t(position), 1, 16, uint8_t(data)};
    return hex(b, sizeof(b));
}

std::string command(unsigned int request, long answer, const std::string &blk)
{
    // The log's order for a command is request, driver's answer, bytes received, bytes handed
    // back. The final dash stands for none handed back.
    return format("ioctl 0x%x %ld %s -", request, answer, blk.c_str());
}

void test_lcd()
{
    // The order of the cases matters. The bridge keeps its command block between calls, so each
    // expected block repeats the fields that earlier calls set, such as position 40 from the two
    // lines below.
    const char *node = "charpanel";
    const unsigned int FLAGS = O_WRONLY | O_NONBLOCK, DISPLAY = 0x4004bc02, HOME = 0x4004bc05,
                       CLEAR = 0x4004bc06, POS = 0x4004bc07, WRITE_BYTE = 0x4004bc08;
    using namespace std::string_literals;
    clear_log(node);
    // Every line of the LCD has 40 cells, so the second text starts at position 40.
    expect("charpanel.CharPanelOut two lines", lcd_out("Hello", "World"), 5, node,
           {opened(FLAGS), command(POS, 0, block(1, 0, 0, 0, 0)), "write 5 5 48656c6c6f",
            command(POS, 0, block(1, 0, 0, 40, 0)), "write 5 5 576f726c64", "close"});
    std::string line1 = get(node, "line1"), line2 = get(node, "line2");
    // Five letters and 35 blanks fill a line of 40 cells.
    result(line1 == "Hello" + std::string(35, ' ') && line2 == "World" + std::string(35, ' '),
           "charpanel.CharPanelOut the LCD shows them", "lines '" + line1 + "', '" + line2 + "'");

    expect("charpanel.IOCtlBlink", Java_com_torvane_charpanel_CharPanelActivity_IOCtlBlink(env, thiz, 1),
           0, node, {opened(FLAGS), command(DISPLAY, 0, block(1, 0, 1, 40, 0)), "close"});
    // Any switch value but zero has to arrive as a plain 1: the 7 must not show up in the block.
    // Blink is still 1 from the case before.
    expect("charpanel.IOCtlCursor", Java_com_torvane_charpanel_CharPanelActivity_IOCtlCursor(env, thiz, 7),
           0, node, {opened(FLAGS), command(DISPLAY, 0, block(1, 1, 1, 40, 0)), "close"});
    expect("charpanel.IOCtlDisplay", Java_com_torvane_charpanel_CharPanelActivity_IOCtlDisplay(env, thiz, 0),
           0, node, {opened(FLAGS), command(DISPLAY, 0, block(0, 1, 1, 40, 0)), "close"});
    std::string flags = get(node, "display") + get(node, "cursor_on") + get(node, "blink");
    // These are the driver's own attributes, so the case shows that the flags took effect and not
    // only that they were sent.
    result(flags == "011", "charpanel.IOCtlDisplay the LCD's flags", "display, cursor, blink: " + flags);
    // Switches the display back on, since the blocks expected below start with 1. The call is not
    // under test, so its log is emptied.
    Java_com_torvane_charpanel_CharPanelActivity_IOCtlDisplay(env, thiz, 1);
    clear_log(node);
    // 300 is 0x12c, and its low byte 0x2c is 44.
    expect("charpanel.IOCtlPos low byte", Java_com_torvane_charpanel_CharPanelActivity_IOCtlPos(env, thiz, 300),
           0, node, {opened(FLAGS), command(POS, 0, block(1, 1, 1, 44, 0)), "close"});
    // The remembered position 44 is sent once, then each byte goes in a command of its own. The
    // block's position stays at 44; it is the LCD that moves on.
    expect("charpanel.IOCtlWriteByte one command a byte",
           Java_com_torvane_charpanel_CharPanelActivity_IOCtlWriteByte(env, thiz, jvm.string("AB")), 0, node,
           {opened(FLAGS), command(POS, 0, block(1, 1, 1, 44, 0)),
            command(WRITE_BYTE, 0, block(1, 1, 1, 44, 'A')), command(WRITE_BYTE, 0, block(1, 1, 1, 44, 'B')),
            "close"});
    line2 = get(node, "line2");
    // "World" filled cells 40 to 44, so the A written at 44 replaces the d and the B follows at
    // 45. That leaves the cursor at 46.
    result(line2.compare(0, 6, "WorlAB") == 0 && get(node, "cursor") == "46",
           "charpanel.IOCtlWriteByte the LCD shows them", "line 2 '" + line2 + "', cursor " + get(node, "cursor"));
    expect("charpanel.IOCtlReturnHome", Java_com_torvane_charpanel_CharPanelActivity_IOCtlReturnHome(env, thiz),
           0, node, {opened(FLAGS), command(HOME, 0, block(1, 1, 1, 44, 'B')), "close"});
    // The LCD has 80 cells: the driver refuses the position.
    expect("charpanel.IOCtlPos refused", Java_com_torvane_charpanel_CharPanelActivity_IOCtlPos(env, thiz, 80),
           -1, node, {opened(FLAGS), command(POS, -EINVAL, block(1, 1, 1, 80, 'B')), "close"});
    expect("charpanel.CharPanelIoctol command the driver does not know", CharPanelIoctol(0xC0FFBC09, nullptr),
           -1, node, {opened(FLAGS), command(0xc0ffbc09, -ENOTTY, block(1, 1, 1, 80, 'B')), "close"});
    // The command still carries the old position 80 and the old letter, and the driver accepts it;
    // the check after it finds the cursor at 0.
    expect("charpanel.IOCtlClear", Java_com_torvane_charpanel_CharPanelActivity_IOCtlClear(env, thiz), 0, node,
           {opened(FLAGS), command(CLEAR, 0, block(1, 1, 1, 80, 'B')), "close"});
    result(get(node, "line1") == std::string(40, ' ') && get(node, "cursor") == "0",
           "charpanel.IOCtlClear the LCD is blank", "line 1 '" + get(node, "line1") + "'");
    {
        Swapped gone("/dev/charpanel", Swapped::missing);
        jint o = lcd_out("a", "b"), w = Java_com_torvane_charpanel_CharPanelActivity_IOCtlWriteByte(
                                           env, thiz, jvm.string("x"));
        // Here the open fails, and its errno is passed on negated. A command refused on an open
        // node gives -1 instead.
        result(o == -ENOENT && w == -ENOENT, "charpanel.CharPanelOut/IOCtlWriteByte node missing",
               format("CharPanelOut %d, IOCtlWriteByte %d", o, w));
    }
    {
        // The null device: text is taken, commands refused.
        Swapped null("/dev/charpanel", Swapped::device, makedev(1, 3));
        // The 2 is the length of the second text alone, neither the first's 1 nor the sum of 3. It
        // is returned although this device refuses the position commands.
        jint o = lcd_out("a", "bc"), b = Java_com_torvane_charpanel_CharPanelActivity_IOCtlBlink(env, thiz, 0);
        result(o == 2 && b == -1, "charpanel.CharPanelOut/IOCtlBlink node of another driver",
               format("CharPanelOut %d, IOCtlBlink %d", o, b));
    }
    {
        // No reader at a FIFO: a non-blocking write-only open is refused.
        Swapped pipe_node("/dev/charpanel", Swapped::fifo);
        jint c = Java_com_torvane_charpanel_CharPanelActivity_IOCtlClear(env, thiz);
        result(c == -ENXIO, "charpanel.IOCtlClear node a FIFO", format("returned %d", c));
    }
    clear_log(node);
}

// ---- the serial line, on a pseudo-terminal ----

jint line_open(const char *path, const char *speed)
{
    return Java_com_SerialLine_SerialLine_open(env, thiz, jvm.string(path), jvm.string(speed), 0, 0);
}

void test_serial()
{
    // This descriptor plays the device at the far end of the line. O_NOCTTY keeps the terminal
    // from becoming this process's controlling one.
    int far = posix_openpt(O_RDWR | O_NOCTTY);
    // The near end cannot be opened until it has been unlocked, so both steps come before ptsname
    // and the bridge's open.
    if (far < 0 || grantpt(far) || unlockpt(far)) {
        result(false, "SerialLine pseudo-terminal", strerror(errno));
        return;
    }
    // Copied into a string at once, because ptsname returns a buffer that a later call may
    // overwrite.
    std::string near = ptsname(far);
    jint fd = line_open(near.c_str(), "115200");
    termios t = {};
    // Reads the settings back through the bridge's own descriptor: the speed must have been
    // applied and line editing must be off.
    bool raw = fd >= 0 && tcgetattr(fd, &t) == 0 && cfgetispeed(&t) == B115200 && !(t.c_lflag & ICANON);
    result(raw, "SerialLine.open raw at 115200", format("descriptor %d", fd));

    char got[16] = {};
    jint w = Java_com_SerialLine_SerialLine_write(env, thiz, fd, jvm.string("hi\r"), 3);
    ssize_t n = read(far, got, sizeof(got));
    result(w == 3 && n == 3 && memcmp(got, "hi\r", 3) == 0, "SerialLine.write bytes unchanged",
           format("write %d, far end %zd bytes", w, n));
    // Has to be asked before the far end writes, as it is the idle half of the comparison below.
    jint idle = Java_com_SerialLine_SerialLine_isInput(env, thiz, fd);
    if (write(far, "ok\r", 3) != 3)
        return;
    jint ready = Java_com_SerialLine_SerialLine_isInput(env, thiz, fd);
    result(idle == 0 && ready == 1, "SerialLine.isInput", format("idle %d, with input %d", idle, ready));
    Java_com_SerialLine_SerialLine_read(env, thiz, fd, 10);
    std::string text = jvm.made().empty() ? "" : jvm.made().back();
    result(text == "ok\n", "SerialLine.read CR as LF", "read '" + text + "'");

    jcharArray out = jvm.chars({0x1234, 0xff});
    w = Java_com_SerialLine_SerialLine_writebin(env, thiz, fd, out, 2);
    n = read(far, got, sizeof(got));
    // Each 16-bit character gives its low byte: 0x1234 is sent as 34 and 0xff as ff.
    result(w == 2 && n == 2 && hex(got, 2) == "34ff", "SerialLine.writebin low bytes",
           format("writebin %d, far end %s", w, hex(got, size_t(n > 0 ? n : 0)).c_str()));
    if (write(far, "\xff\x41", 2) != 2)
        return;
    jcharArray in = jvm.chars({0, 0, 0, 0});
    jint r = Java_com_SerialLine_SerialLine_readbin(env, thiz, fd, in, 4);
    // Only two of the four characters asked for are waiting, so the answer is 2. The byte ff must
    // arrive as 0x00ff, not widened with its sign to 0xffff.
    result(r == 2 && jvm.elements(in)[0] == 0xff && jvm.elements(in)[1] == 0x41, "SerialLine.readbin bytes",
           format("readbin %d", r));
    jint c1 = Java_com_SerialLine_SerialLine_close(env, thiz, fd);
    // Follows the first close directly: an open in between could be given the same number, and
    // this would then close it.
    jint c2 = Java_com_SerialLine_SerialLine_close(env, thiz, fd);
    result(c1 == 0 && c2 == -1, "SerialLine.close", format("close %d, again %d", c1, c2));

    jint bad = 0;
    std::string err = stderr_of([&bad] { bad = line_open("/dev/ttyNONE", "9600"); });
    jint speed = line_open(near.c_str(), "12345");
    // The two refusals are told apart by their answers: -1 with perror's line for a path that does
    // not open, -2 for a speed that is not known.
    result(bad == -1 && err == "/dev/ttyNONE: No such file or directory\n" && speed == -2,
           "SerialLine.open refusals",
           format("missing path %d ('%s'), unknown speed %d", bad, err.c_str(), speed));
    close(far);

    // A board node is no terminal; its driver takes the settings as any
    // command, and serves reads and waits.
    set("proximity", "value", "41424344");
    clear_log("proximity");
    fd = line_open("/dev/proximity", "9600");
    // The answer compared is only whether the open succeeded, 1 for yes. On Linux 0x540b is TCFLSH
    // and 0x5402 is TCSETS, so the line is flushed before its settings are applied.
    expect("SerialLine.open a node that is no terminal", fd >= 0, 1, "proximity",
           {opened(O_RDWR | O_NOCTTY), "ioctl 0x540b 0 - -", "ioctl 0x5402 0 - -"});
    ready = Java_com_SerialLine_SerialLine_isInput(env, thiz, fd);
    Java_com_SerialLine_SerialLine_read(env, thiz, fd, 4);
    text = jvm.made().empty() ? "" : jvm.made().back();
    // The bytes 41 42 43 44 set above are the letters ABCD.
    result(ready == 1 && text == "ABCD", "SerialLine.isInput/read on a board node",
           format("isInput %d, read '%s'", ready, text.c_str()));
    Java_com_SerialLine_SerialLine_close(env, thiz, fd);
    clear_log("proximity");
}

// ---- the control directory itself ----

// Each word is 16 bits: a longer one is refused, never cut to its low
// bits; and the words stay as they were.
void test_calibration_words()
{
    const char *node = "magsense_sensor";
    // In turn: a word whose low 16 bits would be 5, the first value above ffff, four words, six
    // words, a letter that is not hex, a minus sign and a blank line.
    const char *refused[] = {
        "100000005 0 0 0 0", "10000 0 0 0 0", "12 ffee 0 100", "12 ffee 0 100 8000 1",
        "12 ffee 0 100 800g", "-1 0 0 0 0", "\n",
    };
    set(node, "next_calibration", "1 2 3 4 5");
    for (const char *value : refused) {
        // Uses store() because the refusal is what is wanted here; set() would report it as a
        // failure.
        int err = store(node, "next_calibration", value);
        // The line end is spelled out in the name, since a real one would split the result over
        // two console lines.
        result(err == EINVAL, format("fakeboard.ko next_calibration refuses '%s'", value[0] == '\n' ? "\\n" : value),
               format("store gave %s", err ? strerror(err) : "success"));
    }
    // A calibration yields the words last taken.
    int fd = open("/dev/magsense_sensor", O_RDWR);
    // Sends the calibrate command straight to the driver, leaving the bridge and its file out of
    // it. The words match only while calibration_step is 0, as test_compass leaves it.
    bool calibrated = fd >= 0 && ioctl(fd, 0x4D00, 0) == 0;
    if (fd >= 0)
        close(fd);
    std::string words = get(node, "calibration");
    result(calibrated && words == "1 2 3 4 5", "fakeboard.ko next_calibration kept the last words taken",
           format("calibrated %d, words '%s'", calibrated, words.c_str()));
    // The accepted form is generous: a 0x prefix, capital letters and a final line end are all
    // taken.
    int err = store(node, "next_calibration", "0x12 FFEE 0 100 8000\n");
    result(err == 0, "fakeboard.ko next_calibration takes five 16-bit words",
           err ? strerror(err) : "");
    clear_log(node);
}

// What a process sent a node is root's alone: no other user opens any
// file of the control directory, to read it or to write it.
void test_control_modes()
{
    std::vector<std::string> files;
    DIR *top = opendir(CONTROL);
    // A directory that cannot be opened skips its loop and adds no files; the count checked below
    // then turns that into a failure.
    for (dirent *n; top && (n = readdir(top));) {
        if (n->d_name[0] == '.')
            continue;
        std::string dir = std::string(CONTROL) + n->d_name;
        DIR *d = opendir(dir.c_str());
        for (dirent *f; d && (f = readdir(d));)
            if (f->d_name[0] != '.')
                files.push_back(dir + "/" + f->d_name);
        if (d)
            closedir(d);
    }
    if (top)
        closedir(top);
    std::string open_to_all;
    for (const std::string &f : files) {
        struct stat st;
        // The mask 077 covers all the rights of group and others: 0600 passes, while 0644 leaves
        // 044 and is listed.
        if (stat(f.c_str(), &st) == 0 && (st.st_mode & 077))
            open_to_all += format(" %s %03o", f.c_str(), st.st_mode & 0777);
    }
    // The minimum of 30 files keeps an empty or partly read directory from passing merely because
    // nothing was found.
    result(files.size() >= 30 && open_to_all.empty(), "fakeboard.ko control files are root's alone",
           format("%zu files; open to others:%s", files.size(), open_to_all.c_str()));
    auto e = in_child([&files] {
        // The group goes first: once the user is no longer root, it could not be changed. This
        // runs in a child because the process cannot become root again.
        if (setgid(65534) || setuid(65534))
            _exit(2);
        for (const std::string &f : files) {
            // Each file is tried for reading and, if that is refused, for writing. Any that opens
            // is named on standard error, which must therefore stay empty.
            int fd = open(f.c_str(), O_RDONLY);
            if (fd < 0)
                fd = open(f.c_str(), O_WRONLY);
            if (fd >= 0)
                dprintf(2, " %s", f.c_str());
        }
        _exit(0);
    });
    result(e.status == 0 && e.err.empty(), "fakeboard.ko control files refuse another user",
           format("child status %d, opened:%s", e.status, e.err.c_str()));
}

// Does nothing, but has to be installed: by default SIGUSR1 would end the child before it could
// report how much was written.
void interrupted(int) {}

// The largest write one call makes, from a read-only mapping: while it
// runs, another process's calls on the board go through, and a signal
// then ends it short.  Its own log line shows when it has begun.
void test_long_write()
{
    // Linux moves at most this many bytes in one call, 2147479552, or 4096 short of 2 GiB. A
    // larger request would be cut to it, and the log line would not match.
    const size_t SIZE = 0x7ffff000;
    // Stops after the length asked for, because the count taken, which comes next in the line, is
    // not known while the write runs.
    const std::string begun = format("write %zu ", SIZE);
    int done[2];
    if (pipe(done))
        return;
    clear_log("buzzer");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa = {};
        sa.sa_handler = interrupted;
        sigaction(SIGUSR1, &sa, nullptr);
        // Pages of this mapping that are only read need no memory of their own, so the test VM
        // does not have to hold 2 GiB. They read as zeros, which the expected log line relies on.
        void *from = mmap(nullptr, SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        int fd = open("/dev/buzzer", O_WRONLY);
        // A result of -2 means that the write never started, as opposed to the -1 of a write that
        // failed.
        ssize_t r = from == MAP_FAILED || fd < 0 ? -2 : write(fd, from, SIZE);
        if (write(done[1], &r, sizeof(r)) != sizeof(r))
            _exit(1);
        _exit(0);
    }
    close(done[1]);
    // Bounded only against a hang: the write's own line says it runs.
    bool running = false;
    // The child writes to this pipe only after its write has returned, so input here means it is
    // over.
    pollfd ended = {done[0], POLLIN, 0};
    // The poll both paces the loop at one millisecond a round and stops it as soon as the child
    // has reported or died.
    for (int tries = 0; tries < 120000 && !running && poll(&ended, 1, 1) == 0; tries++)
        for (const std::string &line : log_of("buzzer"))
            running |= line.compare(0, begun.size(), begun) == 0;
    // Another process's calls, each through the board's lock.
    set("togglebank", "value", "2a000000");
    int fd = open("/dev/togglebank", O_RDONLY);
    uint32_t v = 0;
    // The bytes 2a000000 set above are the number 0x2a. Getting them now shows that the set, open
    // and read were all served during the long write.
    bool read_ok = fd >= 0 && read(fd, &v, 4) == 4 && v == 0x2a;
    if (fd >= 0)
        close(fd);
    // Sent only after the other calls have been served, so a write that this signal cuts short was
    // still under way during them.
    kill(pid, SIGUSR1);
    ssize_t r = -3;
    // Should the child end without reporting, r stays -3 and the case fails.
    if (read(done[0], &r, sizeof(r)) != sizeof(r))
        r = -3;
    close(done[0]);
    waitpid(pid, nullptr, 0);
    result(running && read_ok && r > 0 && size_t(r) < SIZE,
           "fakeboard.ko another call goes through while a 2 GiB write runs",
           format("write seen running %d, switches read %d, the write took %zd of %zu bytes "
                  "(all of them: it held the lock to its end)",
                  running, read_ok, r, SIZE));
    std::vector<std::string> lines = log_of("buzzer");
    // The whole line is the two lengths followed by the start of the data, 128 digits or 64 zero
    // bytes. It sits between the child's open and close, hence three lines in all.
    std::string want = begun + format("%zd ", r) + std::string(128, '0');
    result(lines.size() == 3 && lines[1] == want, "fakeboard.ko the long write's log line",
           "log [" + join(lines) + "], want its write '" + want + "'");
    clear_log("buzzer");
    clear_log("togglebank");
    set("togglebank", "value", "00000000");
}

// The file layer's answers (kernel_answers.h), here the kernel's own.
struct Kernel : kernel_answers::Home {
    // The path must begin with "/dev/"; what follows names the control directory, so
    // "/dev/proximity" sets the value of "proximity".
    void set_value(const char *path, const std::vector<uint8_t> &bytes) override
    {
        std::string hex;
        // Builds the attribute's hex form, so that 0x34, 0x12 becomes "3412". No bytes at all are
        // sent as a lone line end, as in the proximity test.
        for (uint8_t b : bytes)
            hex += format("%02x", b);
        set(path + strlen("/dev/"), "value", hex.empty() ? "\n" : hex);
    }
    void check(const std::string &name, bool ok, const std::string &detail) override
    {
        // The prefix keeps these results apart from those of the bridges on the console.
        result(ok, "kernel answers, " + name, detail);
    }
};

} // namespace

// test_compass must run before test_calibration_words: it expects an exact count of calibrations,
// and the latter makes one of its own.
int main()
{
    test_leds();
    test_buzzer();
    test_switches();
    test_displays();
    test_proximity();
    test_lcd();
    test_serial();
    test_compass();
    test_calibration_words();
    test_control_modes();
    test_long_write();
    // Last: it leaves the nodes as its own cases need them.
    Kernel kernel;
    kernel_answers::run(kernel);
    // The tally covers every call made in this process, so it can only be taken after the last
    // test.
    result(jvm.outstanding() == 0, "every string and array the bridges obtained was released",
           format("%d outstanding", jvm.outstanding()));
    // Failures are on the console; the status only tells a crash.
    return 0;
}
