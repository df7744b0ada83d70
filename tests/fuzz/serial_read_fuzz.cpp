// The bytes a serial read receives, at any count: the text handed to the
// VM is valid modified UTF-8, and nothing is touched outside a buffer.
// Input: two bytes of count (signed, little-endian), then what the line
// delivers.  The line is a pipe here, so every byte arrives as given.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz.h"

namespace {

bool cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Modified UTF-8 as the VM takes it: no zero byte, no four-byte form,
// a surrogate only as the first half of a pair followed by its second.
bool valid_modified_utf8(const std::string &s)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        uint8_t b = p[i];
        size_t left = n - i;
        if (b >= 0x01 && b < 0x80) {
            i += 1;
        } else if (b == 0xC0 && left >= 2 && p[i + 1] == 0x80) {
            i += 2;
        } else if (b >= 0xC2 && b <= 0xDF && left >= 2 && cont(p[i + 1])) {
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && left >= 3 && cont(p[i + 1]) && cont(p[i + 2])) {
            uint8_t b1 = p[i + 1];
            if (b == 0xE0 && b1 < 0xA0)
                return false; // overlong
            if (b == 0xED && b1 >= 0xB0)
                return false; // a second half alone
            if (b == 0xED && b1 >= 0xA0) {
                if (left < 6 || p[i + 3] != 0xED || p[i + 4] < 0xB0 || p[i + 4] > 0xBF ||
                    !cont(p[i + 5]))
                    return false;
                i += 6;
            } else {
                i += 3;
            }
        } else {
            return false;
        }
    }
    return true;
}

using Read = jstring(JNIEnv *, jobject, jint, jint);
Read *serial_read;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static testkit::Library serial("SerialLine");
    serial_read = serial.fn<Read>("Java_com_SerialLine_SerialLine_read");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2 + 4096)
        return -1;
    int16_t count = int16_t(data[0] | data[1] << 8);
    int line[2];
    FUZZ_CHECK(pipe(line) == 0);
    FUZZ_CHECK(write(line[1], data + 2, size - 2) == ssize_t(size - 2));
    close(line[1]); // the end of what arrives: the read never waits

    testkit::Jvm jvm;
    jstring text = serial_read(jvm.env(), jvm.thiz(), line[0], count);
    close(line[0]);
    FUZZ_CHECK(text != nullptr && jvm.made().size() == 1);
    const std::string &made = jvm.made()[0];
    FUZZ_CHECK(valid_modified_utf8(made));

    // At most the count's bytes (held to 0..2999) were taken, up to the
    // first zero; each became at most three bytes of text.
    size_t taken = count < 0 ? 0 : std::min<size_t>(size_t(count), 2999);
    taken = std::min(taken, size - 2);
    const void *zero = memchr(data + 2, 0, taken);
    if (zero)
        taken = size_t(static_cast<const uint8_t *>(zero) - (data + 2));
    FUZZ_CHECK(made.size() <= 3 * taken);
    FUZZ_CHECK(made.size() >= taken);
    return 0;
}
