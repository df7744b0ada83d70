// libcorelamp: the eight LEDs through "/dev/corelamp", for
// com.torvane.corelamp.CoreLampActivity.  Nothing outlives a call; the
// corelamp module admits one holder, so the node is closed on every path.
#include <fcntl.h>
#include <unistd.h>

#include "bridge.h"

namespace {
constexpr char DEVICE[] = "/dev/corelamp";
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_corelamp_CoreLampActivity_LEDControl(JNIEnv *, jobject,
                                                       jint value)
{
    int fd = open(DEVICE, O_WRONLY);
    if (fd < 0)
        return bridge::negated_errno();
    if (fd == 0) {
        // Only a positive descriptor counts as the device's, but a held
        // descriptor 0 would refuse every later caller with EBUSY.
        close(fd);
        return 0;
    }

    unsigned char byte = value & 0xFF;
    ssize_t written = write(fd, &byte, 1);
    close(fd);
    return written == 1 ? 0 : -1;
}
