// libdigitrow: the segment display through "/dev/segment", for
// com.torvane.segment.SegmentActivity: 32-bit values and pass-through
// commands.  Nothing outlives a call; a node that will not open ends the
// process.
#include <android/log.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bridge.h"

namespace {

constexpr char DEVICE[] = "/dev/segment";
constexpr int OPEN_FLAGS = O_RDWR | bridge::BOARD_O_SYNC;
constexpr char TAG[] = "SegmentActivity";
constexpr unsigned long NO_ARGUMENT = 0;

int open_or_exit()
{
    int fd = open(DEVICE, OPEN_FLAGS);
    if (fd == -1) {
        __android_log_print(ANDROID_LOG_ERROR, TAG, "Device Open ERROR!\n");
        exit(1);
    }
    return fd;
}

} // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_segment_SegmentActivity_SegmentControl(JNIEnv *, jobject,
                                                        jint value)
{
    int fd = open_or_exit();
    // The board is little-endian: the value's bytes as they lie in memory.
    // What the driver answers does not change the result.
    ssize_t written = write(fd, &value, sizeof value);
    (void)written;
    close(fd);
    return 0;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_segment_SegmentActivity_SegmentIOControl(JNIEnv *, jobject,
                                                          jint command)
{
    int fd = open_or_exit();
    // The kernel takes the request as 32 bits: no sign extension on a
    // 64-bit host.  Whatever the driver answers, the result is 0.
    ioctl(fd, static_cast<unsigned int>(command), NO_ARGUMENT);
    close(fd);
    return 0;
}
