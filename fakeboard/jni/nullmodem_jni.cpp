// The natives of fakeboard.NullModem, over the C interface.
#include <errno.h>
#include <fcntl.h>
#include <jni.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "nullmodem.h"

// Carries calls from Java's static natives to the nm_ functions, with the cable travelling as a
// jlong handle. plug turns the pointer into that handle, and the methods given one turn it back
// through cable(), so a handle must come from plug. Bytes are copied through stack buffers in both
// directions. hold0 works from a device path instead and gives Java an open descriptor.
#define NATIVE(ret, name) \
    extern "C" JNIEXPORT ret JNICALL Java_fakeboard_NullModem_##name

namespace {
nm_cable *cable(jlong handle)
{
    // The step through intptr_t fits the 64-bit jlong to the pointer's width, which may be 32
    // bits.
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
    // No bytes gives an empty array; null comes back only when the allocation fails, with Java's
    // exception pending.
    jbyteArray out = env->NewByteArray(static_cast<jsize>(n));
    if (out && n)
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(n),
                                reinterpret_cast<const jbyte *>(buf));
    return out;
}

// As many of the bytes as the line takes now, a block at a time.
NATIVE(jint, speak)(JNIEnv *env, jclass, jlong c, jbyteArray bytes)
{
    unsigned char buf[4096];
    jsize len = bytes ? env->GetArrayLength(bytes) : 0, done = 0;
    while (done < len) {
        // 10000 bytes go as blocks of 4096, 4096 and 1808.
        jsize n = len - done < static_cast<jsize>(sizeof(buf)) ? len - done
                                                              : static_cast<jsize>(sizeof(buf));
        env->GetByteArrayRegion(bytes, done, n, reinterpret_cast<jbyte *>(buf));
        ssize_t went = nm_speak(cable(c), buf, static_cast<size_t>(n));
        // An error after some progress reports the bytes already taken, so the caller does not
        // send them twice; -1 means none were.
        if (went < 0)
            return done ? done : -1;
        done += static_cast<jsize>(went);
        // A short count means the line is full for now: 4096 and then 1000 returns 5096, and the
        // caller offers the rest later.
        if (went < n)
            break;
    }
    return done;
}

NATIVE(jbyteArray, recent)(JNIEnv *env, jclass, jlong c, jint from)
{
    unsigned char buf[256];
    size_t n = nm_recent(cable(c), from, buf, sizeof(buf));
    jbyteArray out = env->NewByteArray(static_cast<jsize>(n));
    if (out && n)
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(n),
                                reinterpret_cast<const jbyte *>(buf));
    return out;
}

// A java.io.FileDescriptor on the end's device, for a stream: Java's own
// open cannot pass O_NOCTTY.
NATIVE(jobject, hold0)(JNIEnv *env, jclass, jstring path, jboolean write)
{
    const char *p = env->GetStringUTFChars(path, nullptr);
    if (!p)
        return nullptr;
    int fd = nm_hold(p, write ? O_WRONLY : O_RDONLY);
    if (fd < 0) {
        char why[160];
        // The message is built before p is released, as it copies the path, and before other calls
        // can change errno.
        snprintf(why, sizeof(why), "%s: %s", p, strerror(errno));
        env->ReleaseStringUTFChars(path, p);
        jclass io = env->FindClass("java/io/IOException");
        if (io)
            env->ThrowNew(io, why);
        return nullptr;
    }
    env->ReleaseStringUTFChars(path, p);
    jclass type = env->FindClass("java/io/FileDescriptor");
    // Each lookup runs only if the one before succeeded, since a failed one leaves an exception
    // pending.
    jmethodID init = type ? env->GetMethodID(type, "<init>", "()V") : nullptr;
    jfieldID field = init ? env->GetFieldID(type, "fd", "I") : nullptr;
    jobject held = field ? env->NewObject(type, init) : nullptr;
    if (!held) {
        // No Java object holds the descriptor yet, so it would leak if left open.
        close(fd);
        return nullptr;
    }
    // From here the descriptor is the Java object's to close.
    env->SetIntField(held, field, fd);
    return held;
}

NATIVE(void, unplug)(JNIEnv *, jclass, jlong c) { nm_unplug(cable(c)); }
