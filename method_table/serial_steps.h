// The serial line's steps for its entries in method_table.cpp, kept apart
// so that the table's other entries and these do not share lines.  A port is the
// near end of a pty pair, opened by the bridge's own open (bridge side) or
// by the same raw calls (floor side); the far end plays the other machine.
#ifndef METHOD_TABLE_SERIAL_STEPS_H
#define METHOD_TABLE_SERIAL_STEPS_H

#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include "method_table.h"

namespace method_table {
namespace serial {

using OpenMethod = jint(JNIEnv *, jobject, jstring, jstring, jint, jint);
using FdMethod = jint(JNIEnv *, jobject, jint);
using WriteMethod = jint(JNIEnv *, jobject, jint, jstring, jint);
using ReadMethod = jstring(JNIEnv *, jobject, jint, jint);
using BinMethod = jint(JNIEnv *, jobject, jint, jcharArray, jint);

constexpr char LIBRARY[] = "SerialLine";
constexpr char OPEN[] = "Java_com_SerialLine_SerialLine_open";
constexpr char SPEED[] = "115200";

// Printable, so that a trace shows it as it is; no CR, which the line
// delivers as LF.
#define SERIAL_LINE64 "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.:"
#define SERIAL_BLOCK SERIAL_LINE64 SERIAL_LINE64 SERIAL_LINE64 SERIAL_LINE64
constexpr int BLOCK = 256;
static_assert(sizeof SERIAL_BLOCK == BLOCK + 1, "one block of text");

// What the far end sends for a read of count bytes: the text's lines over
// and over; c.count of them, or one block where the entry gives none.
constexpr int MAX_COUNT = 2999;
inline const char *text_of()
{
    static char text[MAX_COUNT + 1];
    if (!text[0])
        for (int i = 0; i < MAX_COUNT; i++)
            text[i] = SERIAL_BLOCK[i % 64];
    return text;
}
inline int count_of(const Call &c) { return c.count ? c.count : BLOCK; }

// The bridge's settings at 115200 bps, VTIME and VMIN 0 (reads never
// wait), as the kernel's record that TCSETS takes.
struct LineSettings {
    uint32_t c_iflag, c_oflag, c_cflag, c_lflag;
    uint8_t c_line;
    uint8_t c_cc[19];
};
static_assert(sizeof(LineSettings) == 36, "the kernel's termios record");

inline void die_if(bool failed, const char *what)
{
    if (failed) {
        perror(what);
        abort();
    }
}

// A pty pair, and open's two strings: its near end's path and the speed.
inline void port_strings(Call &c)
{
    open_pty(c);
    c.str[0] = stand_in_string(c.pty);
    c.str[1] = stand_in_string(SPEED);
}

// A port opened through the bridge: the pty pair, then the bridge's open
// on its near end.  The method is looked up once: a step before a timed
// call does no more than the floor's own.
inline void bridge_port(Call &c)
{
    static OpenMethod *const open_port = reinterpret_cast<OpenMethod *>(native(LIBRARY, OPEN));
    if (c.peer < 0)
        port_strings(c);
    c.fd = open_port(c.env, c.thiz, c.str[0], c.str[1], 0, 0);
    die_if(c.fd < 0, "the bridge's open");
}

// The line opened as the bridge's open opens it: open, flush what
// arrived, set the line at the speed's code.
inline int open_line(const char *path, uint32_t code)
{
    int fd = open(path, O_RDWR | O_NOCTTY);
    LineSettings line;
    memset(&line, 0, sizeof line);
    line.c_iflag = 0x104;
    line.c_cflag = code | 0x8B0;
    line.c_lflag = 0xFFFEFFE4;
    line.c_cc[4] = 4;
    ioctl(fd, 0x540Bul, 0);
    ioctl(fd, 0x5402ul, &line);
    return fd;
}

inline void raw_open(Call &c) { c.fd = open_line(c.pty, 0x1002); }

// The speeds open takes, and their codes.
struct Speed {
    unsigned int bps;
    uint32_t code;
};
constexpr Speed SPEEDS[] = {
    {110, 3},         {134, 4},         {150, 5},         {200, 6},        {300, 7},
    {600, 8},         {1200, 9},        {1800, 10},       {2400, 11},      {4800, 12},
    {9600, 13},       {19200, 14},      {38400, 15},      {57600, 0x1001}, {115200, 0x1002},
    {230400, 0x1003}, {460800, 0x1004}, {500000, 0x1005}, {576000, 0x1006}, {921600, 0x1007},
};

// open's floor: its strings' characters, the speed text read as a number
// (blanks, then digits; none beyond 32 bits) and looked up, then the
// line's calls.
inline void open_floor(Call &c)
{
    const char *path = c.env->GetStringUTFChars(c.str[0], nullptr);
    const char *text = c.env->GetStringUTFChars(c.str[1], nullptr);
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        p++;
    uint32_t bps = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        bps = bps > (UINT32_MAX - digit) / 10 ? 0 : bps * 10 + digit;
    }
    c.env->ReleaseStringUTFChars(c.str[1], text);
    uint32_t code = 0;
    for (const Speed &s : SPEEDS)
        if (s.bps == bps) {
            code = s.code;
            break;
        }
    die_if(code == 0, "the speed's code");
    c.fd = open_line(path, code);
    c.env->ReleaseStringUTFChars(c.str[0], path);
}

inline void raw_port(Call &c)
{
    if (c.peer < 0)
        open_pty(c);
    raw_open(c);
    die_if(c.fd < 0, "the raw open");
}

inline void close_port(Call &c)
{
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}

// After a close: the number may soon stand for another descriptor.
inline void forget_port(Call &c) { c.fd = -1; }

inline void close_pair(Call &c)
{
    close_port(c);
    if (c.peer >= 0)
        close(c.peer);
    c.peer = -1;
}

// The far end's side of one block: it sends one, or takes one whole.
inline void far_end_sends(Call &c)
{
    die_if(write(c.peer, SERIAL_BLOCK, BLOCK) != BLOCK, "the far end's write");
}

// Before a timed read: the bytes sent and arrived whole at the near end,
// so that the read is timed, not the kernel's hand-over between the ends.
inline void far_end_has_sent(Call &c)
{
    int count = count_of(c);
    die_if(write(c.peer, text_of(), count) != count, "the far end's write");
    for (int waiting = 0; waiting < count;) {
        pollfd near = {c.fd, POLLIN, 0};
        die_if(poll(&near, 1, 1000) != 1 || ioctl(c.fd, FIONREAD, &waiting) != 0,
               "the block's arrival");
    }
}

inline void far_end_takes(Call &c)
{
    char block[BLOCK];
    for (int got = 0; got < BLOCK;) {
        ssize_t n = read(c.peer, block, BLOCK - got);
        die_if(n <= 0, "the far end's read");
        got += static_cast<int>(n);
    }
}

// An array of one block of the text, filled through the stand-in JNI
// whatever JNI the side calls with (a JVM's hands its own array).
inline jcharArray text_chars()
{
    jcharArray chars = stand_in_chars(BLOCK);
    jchar *at = stand_in_env()->GetCharArrayElements(chars, nullptr);
    for (int i = 0; i < BLOCK; i++)
        at[i] = static_cast<unsigned char>(SERIAL_BLOCK[i]);
    return chars;
}

// A port with an array of its own for writebin and readbin, on each side.
inline void bridge_port_with_chars(Call &c)
{
    bridge_port(c);
    c.chars = text_chars();
}

inline void raw_port_with_chars(Call &c)
{
    raw_port(c);
    c.chars = text_chars();
}

// The near end reads one whole block; a read takes what has arrived.
template <typename Read> void near_end_takes(Call &c, Read read_some)
{
    for (int got = 0; got < BLOCK;) {
        int n = read_some(c, BLOCK - got);
        die_if(n <= 0, "the near end's read");
        got += n;
    }
}

inline int bridge_readbin(Call &c, int count)
{
    return reinterpret_cast<BinMethod *>(c.fn)(c.env, c.thiz, c.fd, c.chars, count);
}

inline int raw_read(Call &c, int count)
{
    char block[BLOCK];
    return static_cast<int>(read(c.fd, block, count));
}

// read's floor: the read, its zero, the check that the bytes are plain
// ASCII (the VM takes nothing else as it is; the far end sends only
// that), and the string the method must make.
inline void read_floor(Call &c)
{
    char received[MAX_COUNT + 1];
    ssize_t n = read(c.fd, received, count_of(c));
    ssize_t got = n > 0 ? n : 0;
    received[got] = 0;
    unsigned char any = 0;
    for (ssize_t i = 0; i < got; i++)
        any |= static_cast<unsigned char>(received[i]);
    if (any & 0x80)
        abort();
    c.env->NewStringUTF(received);
}

inline void read_raw(Call &c)
{
    char received[MAX_COUNT + 1];
    [[maybe_unused]] ssize_t n = read(c.fd, received, count_of(c));
}

// readbin's and writebin's floors: the array's length, which bounds the
// transfer; the transfer; the elements got, each byte widened into its
// element or narrowed from it, and released (mode 0, copied back).
inline int readbin_floor_of(Call &c, int count)
{
    uint8_t block[BLOCK];
    jsize length = c.env->GetArrayLength(c.chars);
    int n = static_cast<int>(read(c.fd, block, count < length ? count : length));
    jchar *at = c.env->GetCharArrayElements(c.chars, nullptr);
    if (at) {
        for (int i = 0; i < n; i++)
            at[i] = block[i];
        c.env->ReleaseCharArrayElements(c.chars, at, 0);
    }
    return n;
}

inline void readbin_floor(Call &c) { readbin_floor_of(c, BLOCK); }

inline void writebin_floor(Call &c)
{
    uint8_t block[BLOCK];
    jsize length = c.env->GetArrayLength(c.chars);
    int n = length < BLOCK ? length : BLOCK;
    jchar *at = c.env->GetCharArrayElements(c.chars, nullptr);
    if (!at)
        return;
    for (int i = 0; i < n; i++)
        block[i] = static_cast<uint8_t>(at[i]);
    [[maybe_unused]] ssize_t sent = write(c.fd, block, n);
    c.env->ReleaseCharArrayElements(c.chars, at, 0);
}

inline void raw_write(Call &c)
{
    [[maybe_unused]] ssize_t n = write(c.fd, SERIAL_BLOCK, BLOCK);
}

} // namespace serial
} // namespace method_table

#endif
