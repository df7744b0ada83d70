// libboarddigit: the board's digit display through "/dev/boarddigit", for
// com.torvane.boarddigit.BoardDigitActivity.  Nothing outlives a call; a
// node that will not open ends the process.
#include <android/log.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "bridge.h"

namespace {
constexpr char DEVICE[] = "/dev/boarddigit";
constexpr int OPEN_FLAGS = O_RDWR | bridge::BOARD_O_SYNC;
constexpr char TAG[] = "BoardDigitActivity";
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_boarddigit_BoardDigitActivity_SegmentControl(JNIEnv *,
                                                              jobject,
                                                              jint value)
{
    int fd = open(DEVICE, OPEN_FLAGS);
    if (fd == -1) {
        __android_log_print(ANDROID_LOG_ERROR, TAG, "Device Open ERROR!\n");
        exit(1);
    }

    // The board is little-endian: the value's bytes as they lie in memory.
    // What the driver answers does not change the result.
    ssize_t written = write(fd, &value, sizeof value);
    (void)written;
    close(fd);
    return 0;
}
