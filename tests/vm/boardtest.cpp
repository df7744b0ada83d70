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
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <jni.h>

#include "testkit.h"

#define NATIVE extern "C" JNIEXPORT
NATIVE jint JNICALL Java_com_torvane_magsense_MagsenseActivity_MagsenseControl(JNIEnv *, jobject);
NATIVE jint JNICALL Java_com_torvane_magsense_MagsenseActivity_MagsenseCal(JNIEnv *, jobject);

// The Android log for the displays: one line on standard error, its
// priority and tag first, so that a test can read what was logged.
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return dprintf(2, "log %d %s %s", prio, tag, text);
}

namespace {

const char CONTROL[] = "/sys/kernel/fakeboard/";
const char CAL_FILE[] = "/etc/compass_cal_data.txt";

// The flag the kernel adds to every open file where user space has no
// large-file flag of its own: a 64-bit kernel's f_flags.
#if defined(__x86_64__)
constexpr unsigned int KERNEL_LARGEFILE = 0x8000;
#else
constexpr unsigned int KERNEL_LARGEFILE = 0;
#endif

testkit::Jvm jvm;
JNIEnv *env = jvm.env();
jobject thiz = jvm.thiz();

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

void result(bool ok, const std::string &name, const std::string &detail)
{
    if (ok)
        printf("VMT ok %s\n", name.c_str());
    else
        printf("VMT fail %s: %s\n", name.c_str(), detail.c_str());
    fflush(stdout);
}

std::string slurp(const std::string &path)
{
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
    std::string s = slurp(control(node, attr));
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

bool set(const char *node, const char *attr, const std::string &value)
{
    int fd = open(control(node, attr).c_str(), O_WRONLY);
    bool ok = fd >= 0 && write(fd, value.data(), value.size()) == ssize_t(value.size());
    if (!ok)
        result(false, format("control %s/%s", node, attr),
               format("cannot set '%s': %s", value.c_str(), strerror(errno)));
    if (fd >= 0)
        close(fd);
    return ok;
}

void clear_log(const char *node) { set(node, "log", "0"); }

std::string join(const std::vector<std::string> &lines)
{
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
    while ((nl = s.find('\n', at)) != std::string::npos) {
        lines.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

std::string opened(unsigned int flags) { return format("open %#x 0", flags | KERNEL_LARGEFILE); }

// Checks the call's answer and what the driver saw, then empties the log.
void expect(const std::string &name, long got, long want, const char *node,
            const std::vector<std::string> &calls)
{
    std::vector<std::string> seen = log_of(node);
    std::string detail;
    if (got != want)
        detail = format("returned %ld, want %ld; ", got, want);
    if (seen != calls)
        detail += "driver saw [" + join(seen) + "], want [" + join(calls) + "]";
    result(detail.empty(), name, detail);
    clear_log(node);
}

// ---- the compass ----

jint heading() { return Java_com_torvane_magsense_MagsenseActivity_MagsenseControl(env, thiz); }
jint calibrate() { return Java_com_torvane_magsense_MagsenseActivity_MagsenseCal(env, thiz); }

void test_compass()
{
    const char *node = "magsense_sensor";
    const std::vector<std::string> cal_calls = {
        opened(O_RDWR), "ioctl 0x4d00 0 - -", "ioctl 0x800a4d02 0 - 1200eeff000000010080", "close"};

    set(node, "next_calibration", "12 ffee 0 100 8000");
    set(node, "heading", "4660");
    clear_log(node);
    expect("magsense.MagsenseCal delivers the words", calibrate(), 0, node, cal_calls);
    std::string text = slurp(CAL_FILE);
    result(text == "12 ffffffee 0 100 ffff8000", "magsense.MagsenseCal file holds the words",
           "file holds '" + text + "'");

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
    result(h == 65535, "magsense.MagsenseControl heading 0xffff", format("heading %d", h));
    clear_log(node);

    // With a step each calibration yields words of its own.
    set(node, "calibration_step", "1");
    calibrate();
    calibrate();
    text = slurp(CAL_FILE);
    result(text == "13 ffffffef 1 101 ffff8001" && get(node, "calibrations") == "3",
           "magsense.MagsenseCal words step on per calibration",
           "file holds '" + text + "' after " + get(node, "calibrations") + " calibrations");
    set(node, "calibration_step", "0");
    clear_log(node);

    // Node missing: both refuse, the file is left as it is.
    rename("/dev/magsense_sensor", "/dev/magsense_sensor.away");
    jint c = calibrate(), r = heading();
    std::string after = slurp(CAL_FILE);
    result(c == -1 && r == -1 && after == text, "magsense.MagsenseCal/MagsenseControl node missing",
           format("MagsenseCal %d, MagsenseControl %d, file '%s'", c, r, after.c_str()));
    rename("/dev/magsense_sensor.away", "/dev/magsense_sensor");

    // No calibration file: the node is opened and closed, nothing sent.
    rename(CAL_FILE, "/etc/cal.away");
    expect("magsense.MagsenseControl no calibration file", heading(), -2, node,
           {opened(O_RDWR), "close"});
    rename("/etc/cal.away", CAL_FILE);
}

} // namespace

int main()
{
    test_compass();
    // Failures are on the console; the status only tells a crash.
    return 0;
}
