// The speed text of a serial open: -2, or the line runs at one of the
// twenty speeds, the one the text names.  Input: the text's characters,
// one byte each.  The line is a real pseudo-terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz.h"

namespace {

const struct {
    unsigned int bps;
    speed_t code;
} SPEEDS[] = {
    {110, B110},         {134, B134},         {150, B150},         {200, B200},
    {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
    {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
};

using Open = jint(JNIEnv *, jobject, jstring, jstring, jint, jint);
Open *serial_open;
char slave[64];
int master = -1;

// "%u"'s reading: white space, a sign, decimal digits.  The C library's
// own sscanf gives the same wherever the digits fit in 32 bits; beyond,
// it keeps what its word size keeps, and the line takes no speed.
unsigned int named_speed(const std::string &text)
{
    const char *p = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return 0;
    errno = 0;
    unsigned long long magnitude = std::strtoull(p, nullptr, 10);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return 0;
    unsigned int value = static_cast<unsigned int>(magnitude);
    if (negative)
        value = 0u - value;
    unsigned int by_libc = 0;
    std::sscanf(text.c_str(), "%u", &by_libc);
    FUZZ_CHECK(by_libc == value);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static testkit::Library serial("SerialLine");
    serial_open = serial.fn<Open>("Java_com_SerialLine_SerialLine_open");
    master = posix_openpt(O_RDWR | O_NOCTTY);
    FUZZ_CHECK(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 &&
               ptsname_r(master, slave, sizeof slave) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64)
        return -1;
    std::u16string text(data, data + size);
    testkit::Jvm jvm;
    jstring speed = jvm.string(text);
    int fd = serial_open(jvm.env(), jvm.thiz(), jvm.string(slave), speed, 0, 0);

    // What the library's own conversion sees: the modified UTF-8 form,
    // read as "%u" reads it, a value beyond 32 bits naming no speed.
    unsigned int bps = named_speed(testkit::modified_utf8(text));
    const speed_t *want = nullptr;
    for (const auto &s : SPEEDS)
        if (s.bps == bps)
            want = &s.code;
    if (!want) {
        FUZZ_CHECK(fd == -2);
        return 0;
    }
    FUZZ_CHECK(fd > 2);
    termios t;
    FUZZ_CHECK(tcgetattr(fd, &t) == 0);
    FUZZ_CHECK(cfgetospeed(&t) == *want && cfgetispeed(&t) == *want);
    close(fd);
    FUZZ_CHECK(jvm.outstanding() == 0);
    return 0;
}
