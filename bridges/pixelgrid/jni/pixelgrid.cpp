// libpixelgrid: the dot-matrix display through "/dev/pixelgrid", for
// com.torvane.pixelgrid.PixelGridActivity: a Java string's bytes, in one
// write.  Nothing outlives a call; a node that will not open ends the
// process.
#include <android/log.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bridge.h"

namespace {
constexpr char DEVICE[] = "/dev/pixelgrid";
constexpr int OPEN_FLAGS = O_RDWR | bridge::BOARD_O_SYNC;
constexpr char TAG[] = "PixelGridActivity";
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_pixelgrid_PixelGridActivity_PixelGridControl(JNIEnv *env,
                                                              jobject,
                                                              jstring data)
{
    bridge::Utf8Chars text(env, data);
    // No characters, no text to show; the VM's exception is the caller's.
    if (!text.chars())
        return 0;
    // The whole modified UTF-8 form: the string's Java length would cut a
    // character beyond ASCII in half.  That form has no zero byte inside.
    size_t count = strlen(text.chars());

    int fd = open(DEVICE, OPEN_FLAGS);
    if (fd == -1) {
        __android_log_print(ANDROID_LOG_ERROR, TAG, "Device Open ERROR!\n");
        exit(1);
    }
    // What the driver answers does not change the result.
    ssize_t written = write(fd, text.chars(), count);
    (void)written;
    close(fd);
    return 0; // the characters are released on the way out
}
