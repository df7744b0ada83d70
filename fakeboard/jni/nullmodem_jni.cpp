// The natives of fakeboard.NullModem, over the C interface.
#include <jni.h>
#include <stdint.h>

#include "nullmodem.h"

// Passes calls from Java to the nm_ C interface, with the cable's pointer held by Java as a long.
// The handle comes from plug, goes into each later call and ends with unplug; no state is kept
// here. Bytes are copied through stack buffers in both directions.
#define NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_fakeboard_NullModem_##name

namespace {
nm_cable *cable(jlong handle)
{
    // Going through intptr_t fits the 64-bit handle to the pointer's width. Nothing checks it, so
    // it must be a value that plug returned.
    return reinterpret_cast<nm_cable *>(static_cast<intptr_t>(handle));
}
} // namespace

NATIVE(jlong, plug)(JNIEnv *, jclass)
{
    return static_cast<jlong>(reinterpret_cast<intptr_t>(nm_plug()));
}

NATIVE(jstring, end)(JNIEnv *env, jclass, jlong c, jint end)
{
    const char *path = nm_end(cable(c), end);
    return path ? env->NewStringUTF(path) : nullptr;
}

NATIVE(jboolean, present)(JNIEnv *, jclass, jlong c, jint end)
{
    return nm_present(cable(c), end) ? JNI_TRUE : JNI_FALSE;
}

NATIVE(jbyteArray, unheard)(JNIEnv *env, jclass, jlong c)
{
    unsigned char buf[NM_UNHEARD_BYTES];
    size_t n = nm_unheard(cable(c), buf, sizeof(buf));
    jbyteArray out = env->NewByteArray(static_cast<jsize>(n));
    if (out && n)
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(n),
                                reinterpret_cast<const jbyte *>(buf));
    return out;
}

// As many of the bytes as the line takes now, a block at a time.
NATIVE(jint, answer)(JNIEnv *env, jclass, jlong c, jbyteArray bytes)
{
    unsigned char buf[4096];
    // A null array counts as empty and gives 0.
    jsize len = bytes ? env->GetArrayLength(bytes) : 0, done = 0;
    while (done < len) {
        // 10000 bytes go as blocks of 4096, 4096 and 1808.
        jsize n = len - done < static_cast<jsize>(sizeof(buf)) ? len - done
                                                              : static_cast<jsize>(sizeof(buf));
        env->GetByteArrayRegion(bytes, done, n, reinterpret_cast<jbyte *>(buf));
        ssize_t went = nm_answer(cable(c), buf, static_cast<size_t>(n));
        // Bytes already taken are reported even if a later block fails; -1 means that the first
        // one did.
        if (went < 0)
            return done ? done : -1;
        done += static_cast<jsize>(went);
        // A short count ends the loop: 4096 and then 1000 returns 5096, and the caller still has
        // the rest.
        if (went < n)
            break;
    }
    return done;
}

NATIVE(jbyteArray, recent)(JNIEnv *env, jclass, jlong c, jint from)
{
    // One call returns at most 256 bytes.
    unsigned char buf[256];
    size_t n = nm_recent(cable(c), from, buf, sizeof(buf));
    jbyteArray out = env->NewByteArray(static_cast<jsize>(n));
    if (out && n)
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(n),
                                reinterpret_cast<const jbyte *>(buf));
    return out;
}

NATIVE(void, unplug)(JNIEnv *, jclass, jlong c) { nm_unplug(cable(c)); }
