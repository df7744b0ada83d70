// libtogglebank: the DIP-switch bank through "/dev/togglebank", for
// com.torvane.togglebank.ToggleBankActivity.  The node's descriptor `fd`
// outlives calls: held from Open (or the first GetValue) until Close.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include "bridge.h"

namespace {

constexpr char DEVICE[] = "/dev/togglebank";
// Open or GetValue's open gave descriptor 0, which is never held.
constexpr int NOT_HELD = -EBADF;

// Process-wide and unguarded: the activity calls from one thread at a time.
// Only a positive value is an open descriptor; 0 is "not open", -1 a
// failed open.
int fd = 0;

// Opens the node into fd.  Descriptor 0 is closed at once: fd 0 means
// "not open", so a held 0 could never be closed.
int open_node()
{
    fd = open(DEVICE, O_RDONLY);
    if (fd < 0)
        return bridge::negated_errno();
    if (fd == 0) {
        close(fd);
        return NOT_HELD;
    }
    return fd;
}

} // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_togglebank_ToggleBankActivity_Open(JNIEnv *, jobject)
{
    // A second Open would otherwise leak the descriptor it replaces.
    if (fd > 0)
        close(fd);
    return open_node();
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_togglebank_ToggleBankActivity_GetValue(JNIEnv *, jobject)
{
    if (fd <= 0) {
        int opened = open_node();
        if (opened < 0)
            return opened;
    }

    int32_t value = 0;
    ssize_t got = read(fd, &value, sizeof value);
    // The descriptor stays open whatever the read gave.
    return got == sizeof value ? value : -1;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_togglebank_ToggleBankActivity_Close(JNIEnv *, jobject)
{
    if (fd > 0)
        close(fd);
    fd = 0;
    return 0;
}
