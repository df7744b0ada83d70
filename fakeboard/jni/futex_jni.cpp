// The natives of fakeboard.Futex: a word of a board file's mapping that
// processes wait on and wake, as the board's programs do on the same file.
#include <jni.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_fakeboard_Futex_##name

namespace {

// The word at offset of a direct buffer, or null when it holds none there.
uint32_t *word(JNIEnv *env, jobject map, jint offset)
{
    char *base = static_cast<char *>(env->GetDirectBufferAddress(map));
    jlong size = env->GetDirectBufferCapacity(map);
    if (!base || offset < 0 || offset % 4 != 0 || offset + 4L > size)
        return nullptr;
    return reinterpret_cast<uint32_t *>(base + offset);
}

} // namespace

NATIVE(void, await)(JNIEnv *env, jclass, jobject map, jint offset, jint expected, jlong ns)
{
    uint32_t *w = word(env, map, offset);
    if (!w || ns <= 0)
        return;
    timespec t = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    syscall(SYS_futex, w, FUTEX_WAIT, static_cast<uint32_t>(expected), &t, nullptr, 0);
}

NATIVE(void, wake)(JNIEnv *env, jclass, jobject map, jint offset)
{
    uint32_t *w = word(env, map, offset);
    if (w)
        syscall(SYS_futex, w, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
