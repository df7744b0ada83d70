// serialtest - the serial bridge on a real UART driver inside the test VM
// (x86-64: the 8250 driver's second port; ARMv7: the PL011).  Linked
// statically with the bridge's source and the test kit's stand-in JNI; the
// host holds the line's far end (tests/vm/host/run.py).
//
//   serialtest <device>
//
// Console lines for the host, besides "VMT ok|fail <name>[: <detail>]":
//   VMT fact uart-kept <bps> <seen> <record>
//       the bridge's open at <bps> gave a descriptor (<seen> 1) or not,
//       and the line then read back (TCGETS) as the 36-byte <record> in hex
//   VMT uart send <hex>
//       the host sends these bytes from the far end, then answers a line
//   VMT uart expect <name> <hex>
//       the host reads these bytes at the far end, judges them under
//       <name>, then answers a line
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report.h"
#include "testkit.h"

extern "C" {
jint Java_com_SerialLine_SerialLine_open(JNIEnv *, jobject, jstring, jstring, jint, jint);
jint Java_com_SerialLine_SerialLine_close(JNIEnv *, jobject, jint);
jint Java_com_SerialLine_SerialLine_write(JNIEnv *, jobject, jint, jstring, jint);
jstring Java_com_SerialLine_SerialLine_read(JNIEnv *, jobject, jint, jint);
jint Java_com_SerialLine_SerialLine_readbin(JNIEnv *, jobject, jint, jcharArray, jint);
jint Java_com_SerialLine_SerialLine_writebin(JNIEnv *, jobject, jint, jcharArray, jint);
jint Java_com_SerialLine_SerialLine_isInput(JNIEnv *, jobject, jint);
}

namespace {

using Bytes = std::vector<uint8_t>;

// The kernel's termios record, as TCGETS gives it.
struct Record {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t line;
    uint8_t cc[19];
};
static_assert(sizeof(Record) == 36, "the kernel's termios");

const char *const SPEEDS[] = {
    "110",    "134",    "150",    "200",    "300",    "600",    "1200",
    "1800",   "2400",   "4800",   "9600",   "19200",  "38400",  "57600",
    "115200", "230400", "460800", "500000", "576000", "921600",
};

// vtime 300 and vmin -1: their low bytes, 44 and 255, reach the line.
constexpr jint TABLE_VTIME = 300;
constexpr jint TABLE_VMIN = -1;
// The transfers: a read returns what has arrived, or nothing after 1 s.
constexpr jint DATA_VTIME = 10;
constexpr jint DATA_VMIN = 0;
// isInput waits 5 ms each time: 400 of them give input 2 s to arrive.
constexpr int POLLS = 400;

void result(bool ok, const char *name, const std::string &detail)
{
    vmt_result(ok, name, "%s", detail.c_str());
}

std::string hex(const void *data, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", static_cast<const uint8_t *>(data)[i]);
        out += two;
    }
    return out.empty() ? "-" : out;
}

std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }
Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A request to the host, done when it answers.
void ask(const std::string &line)
{
    char answer[16];
    printf("VMT uart %s\n", line.c_str());
    fflush(stdout);
    if (!fgets(answer, sizeof answer, stdin))
        result(false, "uart-host-answers", "no answer to '" + line.substr(0, 40) + "'");
}

void host_sends(const Bytes &b) { ask("send " + hex(b)); }
void host_expects(const char *name, const Bytes &b) { ask(std::string("expect ") + name + " " + hex(b)); }

struct Serial {
    testkit::Jvm jvm;

    jint open(const char *path, const char *speed, jint vtime, jint vmin)
    {
        return Java_com_SerialLine_SerialLine_open(jvm.env(), jvm.thiz(), jvm.string(path),
                                                   jvm.string(speed), vtime, vmin);
    }
    jint close(jint fd) { return Java_com_SerialLine_SerialLine_close(jvm.env(), jvm.thiz(), fd); }
    jint write(jint fd, const char *text, jint count)
    {
        return Java_com_SerialLine_SerialLine_write(jvm.env(), jvm.thiz(), fd, jvm.string(text),
                                                    count);
    }
    std::u16string read(jint fd, jint count)
    {
        return jvm.text(Java_com_SerialLine_SerialLine_read(jvm.env(), jvm.thiz(), fd, count));
    }
    jint writebin(jint fd, const std::vector<jchar> &elements)
    {
        return Java_com_SerialLine_SerialLine_writebin(jvm.env(), jvm.thiz(), fd,
                                                       jvm.chars(elements),
                                                       static_cast<jint>(elements.size()));
    }
    jint readbin(jint fd, std::vector<jchar> *into, jint count)
    {
        jcharArray a = jvm.chars(std::vector<jchar>(count, 0xBEEF));
        jint n = Java_com_SerialLine_SerialLine_readbin(jvm.env(), jvm.thiz(), fd, a, count);
        *into = jvm.elements(a);
        return n;
    }
    jint is_input(jint fd) { return Java_com_SerialLine_SerialLine_isInput(jvm.env(), jvm.thiz(), fd); }
};

// The bridge's open at every speed of its table, and what the driver kept;
// the host judges the records.  Then a refused speed after 9600, and one
// the driver cannot run at: what it does with the previous speed.
void test_speeds(const char *path)
{
    Serial s;
    auto open_and_report = [&](const char *speed) {
        Record r;
        memset(&r, 0xEE, sizeof r);
        jint fd = s.open(path, speed, TABLE_VTIME, TABLE_VMIN);
        bool seen = fd >= 0 && ioctl(fd, TCGETS, &r) == 0;
        printf("VMT fact uart-kept %s %d %s\n", speed, seen ? 1 : 0, hex(&r, sizeof r).c_str());
        fflush(stdout);
        if (fd >= 0)
            s.close(fd);
        return fd;
    };
    for (const char *speed : SPEEDS)
        open_and_report(speed);
    open_and_report("9600");
    jint fd = s.open(path, "1000000", TABLE_VTIME, TABLE_VMIN);
    result(fd == -2, "uart-speed-1000000-refused", "open = " + std::to_string(fd));
    if (fd >= 0)
        s.close(fd);
    open_and_report("921600");
    result(s.jvm.outstanding() == 0, "uart-open-releases-its-strings",
           std::to_string(s.jvm.outstanding()) + " outstanding");
}

// Text: what arrives before a read, up to want bytes or a second of quiet.
std::u16string read_text(Serial &s, jint fd, size_t want)
{
    std::u16string got;
    while (got.size() < want) {
        std::u16string part = s.read(fd, static_cast<jint>(want - got.size()));
        if (part.empty())
            break;
        got += part;
    }
    return got;
}

Bytes read_bytes(Serial &s, jint fd, size_t want)
{
    Bytes got;
    std::vector<jchar> into;
    while (got.size() < want) {
        jint n = s.readbin(fd, &into, static_cast<jint>(want - got.size()));
        if (n <= 0)
            break;
        for (jint i = 0; i < n; i++)
            got.push_back(static_cast<uint8_t>(into[i]));
        // Elements past the received ones keep their value.
        if (static_cast<size_t>(n) < into.size() && into[n] != 0xBEEF)
            result(false, "uart-readbin-leaves-the-rest", "element " + std::to_string(n));
    }
    return got;
}

bool input_within_polls(Serial &s, jint fd, int *polls)
{
    for (*polls = 1; *polls <= POLLS; ++*polls)
        if (s.is_input(fd))
            return true;
    return false;
}

std::string printable(const std::u16string &t)
{
    std::string out;
    for (char16_t c : t) {
        char esc[8];
        snprintf(esc, sizeof esc, c >= 0x20 && c < 0x7F ? "%c" : "\\u%04x", c);
        out += esc;
    }
    return "'" + out + "'";
}

// Text and every byte value both ways at 115200, a received CR as LF,
// isInput before and after the input; what was waiting before the open
// discarded.
void test_transfers(const char *path)
{
    Serial s;
    // Input that has arrived on the open line before the bridge's open is
    // dropped by it.
    int holder = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    result(holder >= 0, "uart-held-open", "open: " + std::string(strerror(errno)));
    host_sends(bytes("stale\r"));
    int waiting = 0;
    for (int i = 0; i < POLLS && waiting < 6; i++) {
        usleep(5000);
        ioctl(holder, FIONREAD, &waiting);
    }
    result(waiting == 6, "uart-input-waits-before-open", std::to_string(waiting) + " bytes");
    jint fd = s.open(path, "115200", DATA_VTIME, DATA_VMIN);
    result(fd >= 0, "uart-open-115200", "open = " + std::to_string(fd));
    if (holder >= 0)
        ::close(holder);
    if (fd < 0)
        return;
    ioctl(fd, FIONREAD, &waiting);
    result(waiting == 0, "uart-open-discards-waiting-input", std::to_string(waiting) + " bytes");
    int polls = 0;
    result(s.is_input(fd) == 0, "uart-isinput-nothing-waiting", "isInput = 1");

    // Far end to the bridge: text, its CR as LF.
    host_sends(bytes("ok: hello board\r"));
    bool ready = input_within_polls(s, fd, &polls);
    result(ready, "uart-isinput-text-waiting", "isInput 0 for " + std::to_string(POLLS) + " polls");
    std::u16string text = read_text(s, fd, 16);
    result(text == u"ok: hello board\n", "uart-read-text-cr-as-lf", "read " + printable(text));

    // Every byte value; 0x0D arrives as 0x0A.
    Bytes all(256), want(256);
    for (int b = 0; b < 256; b++) {
        all[b] = static_cast<uint8_t>(b);
        want[b] = static_cast<uint8_t>(b == 0x0D ? 0x0A : b);
    }
    host_sends(all);
    ready = input_within_polls(s, fd, &polls);
    result(ready, "uart-isinput-bytes-waiting", "isInput 0 for " + std::to_string(POLLS) + " polls");
    Bytes got = read_bytes(s, fd, 256);
    result(got == want, "uart-readbin-every-byte", "read " + std::to_string(got.size()) +
           " bytes: " + hex(got));
    result(s.is_input(fd) == 0, "uart-isinput-all-read", "isInput = 1");
    std::u16string rest = s.read(fd, 10);
    result(rest.empty(), "uart-read-times-out-empty", "read " + printable(rest));

    // The bridge to the far end: text as it stands (no CR added to the LF),
    // every byte value from elements whose high byte is dropped.
    const char *line = "hello far end\r\n";
    jint n = s.write(fd, line, static_cast<jint>(strlen(line)));
    result(n == static_cast<jint>(strlen(line)), "uart-write-text", "write = " + std::to_string(n));
    host_expects("uart-far-end-text", bytes(line));
    std::vector<jchar> elements(256);
    for (int b = 0; b < 256; b++)
        elements[b] = static_cast<jchar>(0x1200 | b);
    n = s.writebin(fd, elements);
    result(n == 256, "uart-writebin-every-byte", "writebin = " + std::to_string(n));
    host_expects("uart-far-end-every-byte", all);

    n = s.close(fd);
    result(n == 0, "uart-close", "close = " + std::to_string(n));
    n = s.close(fd);
    result(n == -1, "uart-close-again", "close = " + std::to_string(n));
    result(s.jvm.outstanding() == 0, "uart-transfers-release-their-elements",
           std::to_string(s.jvm.outstanding()) + " outstanding");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: serialtest <device>\n");
        return 2;
    }
    test_speeds(argv[1]);
    test_transfers(argv[1]);
    return vmt_failures ? 1 : 0;
}
