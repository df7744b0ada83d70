// libSerialLine: a serial device that the app names, for
// com.SerialLine.SerialLine.  open sets the line up and hands its
// descriptor to the caller, who passes it to every later call and owns it
// until close; the library itself keeps nothing between calls.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "bridge.h"

namespace {

// ---- open: the line settings

// Reading and writing, blocking, and never the process's controlling
// terminal.
constexpr int OPEN_FLAGS = O_RDWR | O_NOCTTY;
static_assert(OPEN_FLAGS == 0x102, "the board's open flags");

// The terminal layer's requests of type 'T', without direction or size.
constexpr unsigned long REQUEST_FLUSH = 0x540B;
constexpr unsigned long REQUEST_SET = 0x5402;
constexpr int FLUSH_RECEIVED = 0; // TCIFLUSH: what arrived, not yet read
static_assert(REQUEST_FLUSH == TCFLSH && REQUEST_SET == TCSETS,
              "the terminal layer's request numbers");

// The record TCSETS takes: the kernel's termios, not the C library's.
struct LineSettings {
    uint32_t c_iflag;
    uint32_t c_oflag;
    uint32_t c_cflag;
    uint32_t c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
};
static_assert(sizeof(LineSettings) == 36, "the kernel's termios record");

constexpr uint32_t INPUT_FLAGS = 0x104;   // IGNPAR, ICRNL
constexpr uint32_t OUTPUT_FLAGS = 0;      // bytes go out unchanged
constexpr uint32_t CONTROL_FLAGS = 0x8B0; // CS8, CREAD, CLOCAL
// Every bit but ISIG, ICANON, ECHO and ECHOE, and but 0x10000: kernels
// since 2.6.36 read that bit as EXTPROC, and with it the line discipline
// leaves input unprocessed, so a received CR would not become LF.  The
// board's 2.6.32 gives the bit no meaning.
constexpr uint32_t NO_EXTPROC = 0x10000;
constexpr uint32_t LOCAL_FLAGS = ~(0x1Bu | NO_EXTPROC);
static_assert(LOCAL_FLAGS == 0xFFFEFFE4u, "the local flags word");
constexpr int CC_VEOF = 4;
constexpr int CC_VTIME = 5;
constexpr int CC_VMIN = 6;
constexpr uint8_t EOF_CHAR = 4;

struct Speed {
    unsigned int bps;
    uint32_t code;
};
constexpr Speed SPEED_TABLE[] = {
    {110, 3},          {134, 4},          {150, 5},          {200, 6},
    {300, 7},          {600, 8},          {1200, 9},         {1800, 10},
    {2400, 11},        {4800, 12},        {9600, 13},        {19200, 14},
    {38400, 15},       {57600, 0x1001},   {115200, 0x1002},  {230400, 0x1003},
    {460800, 0x1004},  {500000, 0x1005},  {576000, 0x1006},  {921600, 0x1007},
};

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The speed text as the board's C library reads "%u": white space, an
// optional sign, decimal digits, the rest ignored; no digits give 0.  A
// value beyond 32 bits, which that library would cut down to some other
// speed, gives 0 here, no speed of the table.
unsigned int speed_value(const char *text)
{
    const char *p = text;
    while (is_blank(*p))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        if (value > (UINT32_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return negative ? 0u - value : value;
}

// The speed code of bps; false when the line does not run at that speed.
bool speed_code(unsigned int bps, uint32_t *code)
{
    for (const Speed &s : SPEED_TABLE) {
        if (s.bps == bps) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

// ---- the transfers

// read: at most 2999 received bytes and a zero.
constexpr int RECEIVE_BUFFER = 3000;
constexpr int RECEIVE_MAX = RECEIVE_BUFFER - 1;
// Each received byte becomes at most three bytes of text (U+FFFD), and
// the text ends in a zero.
constexpr int TEXT_BUFFER = 3 * RECEIVE_MAX + 1;
// readbin and writebin: one byte per array element.
constexpr int BINARY_BUFFER = 256;
// isInput: the set's size bounds the descriptor; the wait is 5 ms.
constexpr int MAX_POLLED_FD = FD_SETSIZE - 1;
constexpr long POLL_USEC = 5000;

// The caller's count held to 0..limit, so no transfer leaves its buffer.
int held(jint count, size_t limit)
{
    if (count < 0)
        return 0;
    return static_cast<size_t>(count) > limit ? static_cast<int>(limit) : count;
}

// The elements of a Java char array, released with mode 0 (copied back)
// on every path.  elements() is null for a null array, and when the VM
// could not supply them; an exception is then pending for the caller.
class CharElements {
public:
    CharElements(JNIEnv *env, jcharArray array)
        : env_(env), array_(array),
          elements_(array ? env->GetCharArrayElements(array, nullptr) : nullptr)
    {
    }
    ~CharElements()
    {
        if (elements_)
            env_->ReleaseCharArrayElements(array_, elements_, 0);
    }
    CharElements(const CharElements &) = delete;
    CharElements &operator=(const CharElements &) = delete;

    jchar *elements() const { return elements_; }

private:
    JNIEnv *env_;
    jcharArray array_;
    jchar *elements_;
};

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }
bool within(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// Whether none of the n bytes has its top bit set, a machine word at a
// time: then the text up to the first zero is plain ASCII, modified UTF-8
// as it stands.  Only the n received bytes are looked at.  The last few
// are gathered in a byte: gathered in a word, each would be widened first.
bool plain_ascii(const uint8_t *in, size_t n)
{
    using Word = uintptr_t;
    constexpr Word HIGHS = ~Word(0) / 0xFF * 0x80;
    Word any[4] = {};
    size_t i = 0;
    for (; i + sizeof any <= n; i += sizeof any) {
        Word w[4];
        memcpy(w, in + i, sizeof w);
        for (int k = 0; k < 4; k++)
            any[k] |= w[k];
    }
    uint8_t rest = 0;
    for (; i < n; i++)
        rest |= in[i];
    return ((any[0] | any[1] | any[2] | any[3]) & HIGHS) == 0 && (rest & 0x80) == 0;
}

// The received bytes, up to their zero, as modified UTF-8 that the VM
// takes as it is.  Valid sequences pass unchanged, and so do the forms
// only modified UTF-8 has (C0 80, a surrogate pair), which is what this
// library's write sends; a four-byte sequence becomes its surrogate pair,
// the same character; every other byte becomes U+FFFD.  The look-ahead
// stops at the zero, which is never a continuation byte.
void to_modified_utf8(const uint8_t *in, char *out)
{
    size_t n = 0;
    auto put = [&](const uint8_t *from, size_t len) {
        memcpy(out + n, from, len);
        n += len;
    };
    static const uint8_t REPLACEMENT[] = {0xEF, 0xBF, 0xBD};
    for (const uint8_t *p = in; *p;) {
        uint8_t b = p[0];
        size_t len = 0;
        if (b < 0x80) {
            len = 1;
        } else if (b == 0xC0) {
            len = p[1] == 0x80 ? 2 : 0;
        } else if (within(b, 0xC2, 0xDF)) {
            len = continuation(p[1]) ? 2 : 0;
        } else if (within(b, 0xE0, 0xEF)) {
            uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
            uint8_t hi = b == 0xED ? 0x9F : 0xBF;
            if (within(p[1], lo, hi) && continuation(p[2]))
                len = 3;
            else if (b == 0xED && within(p[1], 0xA0, 0xAF) && continuation(p[2]) &&
                     p[3] == 0xED && within(p[4], 0xB0, 0xBF) && continuation(p[5]))
                len = 6;
        } else if (within(b, 0xF0, 0xF4)) {
            uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
            uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
            if (within(p[1], lo, hi) && continuation(p[2]) && continuation(p[3])) {
                uint32_t c = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 |
                             (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
                uint32_t high = 0xD800 + ((c - 0x10000) >> 10);
                uint32_t low = 0xDC00 + ((c - 0x10000) & 0x3FF);
                const uint8_t pair[] = {
                    0xED, uint8_t(0x80 | (high >> 6 & 0x3F)), uint8_t(0x80 | (high & 0x3F)),
                    0xED, uint8_t(0x80 | (low >> 6 & 0x3F)), uint8_t(0x80 | (low & 0x3F)),
                };
                put(pair, sizeof pair);
                p += 4;
                continue;
            }
        }
        if (len) {
            put(p, len);
            p += len;
        } else {
            put(REPLACEMENT, sizeof REPLACEMENT);
            p++;
        }
    }
    out[n] = '\0';
}

// The string of received bytes that are not all ASCII; a frame of its own
// keeps the text buffer off the plain path's stack.
__attribute__((noinline)) jstring new_text(JNIEnv *env, const uint8_t *received)
{
    char text[TEXT_BUFFER];
    to_modified_utf8(received, text);
    return env->NewStringUTF(text);
}

} // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_SerialLine_SerialLine_open(JNIEnv *env, jobject, jstring path,
                                    jstring speed, jint vtime, jint vmin)
{
    unsigned int bps;
    int fd;
    {
        // A path or speed without characters opens nothing; the VM's
        // exception, if any, is the caller's.
        bridge::Utf8Chars device(env, path);
        if (!device.chars())
            return -1;
        {
            bridge::Utf8Chars text(env, speed);
            if (!text.chars())
                return -1;
            bps = speed_value(text.chars());
        }
        fd = open(device.chars(), OPEN_FLAGS);
        if (fd < 0) {
            perror(device.chars());
            return -1;
        }
    }

    uint32_t code;
    if (!speed_code(bps, &code)) {
        close(fd);
        return -2;
    }

    LineSettings line;
    memset(&line, 0, sizeof line);
    line.c_iflag = INPUT_FLAGS;
    line.c_oflag = OUTPUT_FLAGS;
    line.c_cflag = code | CONTROL_FLAGS;
    line.c_lflag = LOCAL_FLAGS;
    line.c_cc[CC_VEOF] = EOF_CHAR;
    line.c_cc[CC_VTIME] = static_cast<uint8_t>(vtime);
    line.c_cc[CC_VMIN] = static_cast<uint8_t>(vmin);

    // What arrived before is dropped first, then the settings apply at
    // once.  A node that is no terminal refuses both and is still handed
    // over.
    ioctl(fd, REQUEST_FLUSH, FLUSH_RECEIVED);
    ioctl(fd, REQUEST_SET, &line);
    return fd;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_SerialLine_SerialLine_close(JNIEnv *, jobject, jint fd)
{
    return close(fd);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_SerialLine_SerialLine_write(JNIEnv *env, jobject, jint fd,
                                     jstring data, jint count)
{
    bridge::Utf8Chars text(env, data);
    if (!text.chars())
        return -1;
    // At most the text's modified UTF-8 bytes, which hold no zero.
    int n = held(count, strlen(text.chars()));
    return static_cast<jint>(write(fd, text.chars(), n));
}

extern "C" JNIEXPORT jstring JNICALL
Java_com_SerialLine_SerialLine_read(JNIEnv *env, jobject, jint fd, jint count)
{
    // Only what a caller could see is set: the zero that ends the
    // received bytes, at the start when none came or the read failed.
    uint8_t received[RECEIVE_BUFFER];
    ssize_t n = read(fd, received, held(count, RECEIVE_MAX));
    size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    received[got] = 0;

    // Plain ASCII goes to the VM as received.
    if (plain_ascii(received, got))
        return env->NewStringUTF(reinterpret_cast<const char *>(received));
    return new_text(env, received);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_SerialLine_SerialLine_readbin(JNIEnv *env, jobject, jint fd,
                                       jcharArray data, jint count)
{
    if (!data)
        return -1;
    jsize length = env->GetArrayLength(data);
    // The elements come before the read: received bytes are never lost to
    // an array the VM cannot hand out.
    CharElements array(env, data);
    if (!array.elements())
        return -1;

    uint8_t received[BINARY_BUFFER];
    int room = held(count, static_cast<size_t>(length < BINARY_BUFFER ? length : BINARY_BUFFER));
    ssize_t n = read(fd, received, room);
    for (ssize_t i = 0; i < n; i++)
        array.elements()[i] = received[i];
    return static_cast<jint>(n);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_SerialLine_SerialLine_writebin(JNIEnv *env, jobject, jint fd,
                                        jcharArray data, jint count)
{
    CharElements array(env, data);
    if (!array.elements())
        return -1;
    jsize length = env->GetArrayLength(data);

    uint8_t sent[BINARY_BUFFER];
    int n = held(count, static_cast<size_t>(length < BINARY_BUFFER ? length : BINARY_BUFFER));
    for (int i = 0; i < n; i++)
        sent[i] = static_cast<uint8_t>(array.elements()[i]);
    // Made also for no bytes: its result is the answer.
    return static_cast<jint>(write(fd, sent, n));
}

extern "C" JNIEXPORT jint JNICALL
Java_com_SerialLine_SerialLine_isInput(JNIEnv *, jobject, jint fd)
{
    // The set holds descriptors 0..1023 only; beyond, FD_SET would write
    // past it.
    if (fd < 0 || fd > MAX_POLLED_FD)
        return 0;
    fd_set waiting;
    timeval wait = {0, POLL_USEC};
    int ready;
    // A signal's handler ends the wait early: the wait goes on for the
    // time left, which Linux's select leaves in its timeout.
    do {
        FD_ZERO(&waiting);
        FD_SET(fd, &waiting);
        ready = select(fd + 1, &waiting, nullptr, nullptr, &wait);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return 0;
    return FD_ISSET(fd, &waiting) ? 1 : 0;
}
