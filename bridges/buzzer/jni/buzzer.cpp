// libbuzzer: the buzzer through "/dev/buzzer", one byte per call, for
// com.torvane.buzzer.BuzzerActivity.  Nothing outlives a call.
#include <fcntl.h>
#include <unistd.h>

#include "bridge.h"

namespace {
constexpr char DEVICE[] = "/dev/buzzer";
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_buzzer_BuzzerActivity_BuzzerControl(JNIEnv *, jobject,
                                                     jint value)
{
    int fd = open(DEVICE, O_WRONLY);
    if (fd < 0)
        return bridge::negated_errno();

    // Descriptor 0 is the device's like any other; only the low byte travels.
    unsigned char byte = value & 0xFF;
    ssize_t written = write(fd, &byte, 1);
    close(fd);
    return written == 1 ? 0 : -1;
}
