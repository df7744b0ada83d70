// The natives of fakeboard.FakeBoard, over the C interface.
#include <jni.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fakeboard.h"

// Carries calls from Java to the fb_ C interface and turns the answers back into Java values.
// Strings and byte arrays are copied into fixed stack buffers by Path and Bytes, so no Java memory
// stays pinned during a board call and nothing has to be released. Calls with a status return the
// board's int, or a negative errno when an argument is refused here first. Where a class,
// constructor or array can't be had, null is returned with the JNI exception left pending.
#define NATIVE(ret, name) \
    extern "C" __attribute__((visibility("default"))) JNIEXPORT ret JNICALL \
        Java_fakeboard_FakeBoard_##name

namespace {

// A Java string as a path; one too long stays empty, which the board refuses.
struct Path {
    char buf[256] = "";
    Path(JNIEnv *env, jstring s)
    {
        // The length is in modified UTF-8 bytes without the terminator, so 255 is the longest that
        // fits. A null string also leaves buf empty.
        if (!s || env->GetStringUTFLength(s) >= static_cast<jsize>(sizeof(buf)))
            return;
        // The region is counted in UTF-16 units but written as bytes: "é" is one unit and two
        // bytes, hence the check above on the UTF length.
        env->GetStringUTFRegion(s, 0, env->GetStringLength(s), buf);
        buf[env->GetStringUTFLength(s)] = '\0';
    }
};

} // namespace

NATIVE(void, reset)(JNIEnv *, jclass) { fb_reset(); }

NATIVE(jint, node)(JNIEnv *env, jclass, jstring path, jint access)
{
    // The temporary Path lives until the end of the full expression, so buf stays valid for the
    // whole call.
    return fb_node(Path(env, path).buf, static_cast<unsigned>(access));
}

NATIVE(jint, deviceNode)(JNIEnv *env, jclass, jstring path, jstring driver,
                         jint access)
{
    return fb_device_node(Path(env, path).buf, Path(env, driver).buf,
                          static_cast<unsigned>(access));
}

NATIVE(jint, corelampNode)(JNIEnv *env, jclass, jstring path, jint minor)
{
    return fb_corelamp_node(Path(env, path).buf, static_cast<unsigned>(minor));
}

NATIVE(jint, remove)(JNIEnv *env, jclass, jstring path)
{
    return fb_remove(Path(env, path).buf);
}

NATIVE(jint, moduleLoad)(JNIEnv *, jclass) { return fb_module_load(); }
NATIVE(jint, moduleUnload)(JNIEnv *, jclass) { return fb_module_unload(); }

NATIVE(jint, gpio)(JNIEnv *, jclass, jint offset)
{
    return static_cast<jint>(fb_gpio(static_cast<unsigned>(offset)));
}

NATIVE(void, setGpio)(JNIEnv *, jclass, jint offset, jint value)
{
    // Java has no unsigned int, so the bits pass through unchanged: -1 arrives as 0xFFFFFFFF.
    fb_set_gpio(static_cast<unsigned>(offset), static_cast<uint32_t>(value));
}

// A Java byte array's contents; too many bytes for the board are refused.
struct Bytes {
    // Not initialised; only the first len bytes hold data.
    jbyte buf[256];
    size_t len = 0;
    bool fits = true;
    Bytes(JNIEnv *env, jbyteArray a)
    {
        jsize n = a ? env->GetArrayLength(a) : 0;
        // A null array counts as zero bytes and fits; 256 bytes still fit, 257 do not.
        fits = n <= static_cast<jsize>(sizeof(buf));
        if (fits && n)
            env->GetByteArrayRegion(a, 0, n, buf);
        // A refused array also has len 0, so callers must test fits to tell it from an empty one.
        len = fits ? static_cast<size_t>(n) : 0;
    }
};

NATIVE(jint, setValue)(JNIEnv *env, jclass, jstring path, jbyteArray bytes)
{
    Bytes b(env, bytes);
    return b.fits ? fb_set_value(Path(env, path).buf, b.buf, b.len) : -E2BIG;
}

NATIVE(jint, script)(JNIEnv *env, jclass, jstring path, jint op, jlong result,
                     jint err, jbyteArray data)
{
    Bytes b(env, data);
    if (!b.fits)
        return -E2BIG;
    return fb_script(Path(env, path).buf, static_cast<fb_op>(op),
                     static_cast<long>(result), err, b.buf, b.len);
}

NATIVE(jobjectArray, events)(JNIEnv *env, jclass, jstring path)
{
    Path p(env, path);
    // The first call has no buffer and only asks for the count, which sizes the vector for the
    // second.
    std::vector<fb_event> evs(fb_events(p.buf, nullptr, 0));
    size_t n = fb_events(p.buf, evs.data(), evs.size());
    // Events may arrive between the two calls. If the count goes from 5 to 7, n is cut back to 5
    // so that the loop stays inside evs.
    if (n > evs.size())
        n = evs.size();

    jclass cls = env->FindClass("fakeboard/FakeBoard$Event");
    if (!cls)
        return nullptr;
    // The signature has to match the Java constructor and the argument order of NewObject below.
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(IIJJJJIJ[B)V");
    if (!ctor)
        return nullptr;
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(n), cls, nullptr);
    if (!out)
        return nullptr;
    for (size_t i = 0; i < n; i++) {
        const fb_event &e = evs[i];
        jbyteArray data = env->NewByteArray(static_cast<jsize>(e.len));
        if (!data)
            return nullptr;
        if (e.len)
            env->SetByteArrayRegion(data, 0, static_cast<jsize>(e.len),
                                    reinterpret_cast<const jbyte *>(e.data));
        // NewObject is variadic and converts nothing to the signature's types, so each J argument
        // needs its cast to a 64-bit jlong.
        jobject ev = env->NewObject(cls, ctor, static_cast<jint>(e.op), e.flags,
                                    static_cast<jlong>(e.request),
                                    static_cast<jlong>(e.arg),
                                    static_cast<jlong>(e.count),
                                    static_cast<jlong>(e.result), e.err,
                                    static_cast<jlong>(e.t_ns), data);
        if (!ev)
            return nullptr;
        env->SetObjectArrayElement(out, static_cast<jsize>(i), ev);
        // Local references otherwise last until the native returns, and two per event could fill
        // the reference table. The array keeps the event reachable.
        env->DeleteLocalRef(ev);
        env->DeleteLocalRef(data);
    }
    return out;
}

NATIVE(jint, openCount)(JNIEnv *env, jclass, jstring path)
{
    return fb_open_count(Path(env, path).buf);
}

NATIVE(jbyteArray, shown)(JNIEnv *env, jclass, jstring path)
{
    unsigned char buf[4096];
    size_t n = fb_shown(Path(env, path).buf, buf, sizeof(buf));
    jbyteArray out = env->NewByteArray(static_cast<jsize>(n));
    // An empty answer gives a zero-length array; null means that the allocation failed.
    if (out && n)
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(n),
                                reinterpret_cast<const jbyte *>(buf));
    return out;
}

NATIVE(jobject, charPanel)(JNIEnv *env, jclass, jstring path)
{
    fb_charpanel p;
    // Here null comes back without a pending exception, unlike the failures further down.
    if (fb_charpanel_get(Path(env, path).buf, &p) != 0)
        return nullptr;
    jclass cls = env->FindClass("fakeboard/FakeBoard$CharPanel");
    if (!cls)
        return nullptr;
    jmethodID ctor = env->GetMethodID(cls, "<init>", "([B[BIZZZ)V");
    if (!ctor)
        return nullptr;
    jbyteArray line[2];
    for (int i = 0; i < 2; i++) {
        line[i] = env->NewByteArray(FB_CHARPANEL_CELLS);
        if (!line[i])
            return nullptr;
        env->SetByteArrayRegion(line[i], 0, FB_CHARPANEL_CELLS,
                                reinterpret_cast<const jbyte *>(p.line[i]));
    }
    // The flags are compared with 0 because a plain cast to the 8-bit jboolean would turn 256 into
    // false.
    return env->NewObject(cls, ctor, line[0], line[1], static_cast<jint>(p.cursor),
                          static_cast<jboolean>(p.display != 0),
                          static_cast<jboolean>(p.cursor_on != 0),
                          static_cast<jboolean>(p.blink != 0));
}

NATIVE(jboolean, interposing)(JNIEnv *, jclass)
{
    return fb_interposing() ? JNI_TRUE : JNI_FALSE;
}

NATIVE(jint, magsenseSetHeading)(JNIEnv *env, jclass, jstring path, jint heading)
{
    // Checked before the cast, which would turn -1 into 4294967295.
    if (heading < 0)
        return -EINVAL;
    return fb_magsense_set_heading(Path(env, path).buf, static_cast<unsigned>(heading));
}

NATIVE(jint, magsenseSetCalibration)(JNIEnv *env, jclass, jstring path, jintArray words)
{
    // The length must match exactly, as the copy below reads FB_MAGSENSE_WORDS elements.
    if (!words || env->GetArrayLength(words) != FB_MAGSENSE_WORDS)
        return -EINVAL;
    jint w[FB_MAGSENSE_WORDS];
    env->GetIntArrayRegion(words, 0, FB_MAGSENSE_WORDS, w);
    uint16_t cal[FB_MAGSENSE_WORDS];
    for (int i = 0; i < FB_MAGSENSE_WORDS; i++) {
        // A word must fit 16 bits, or the cast would turn 65536 into 0. The board is called only
        // once every word has passed, so one bad word changes nothing.
        if (w[i] < 0 || w[i] > 0xFFFF)
            return -EINVAL;
        cal[i] = static_cast<uint16_t>(w[i]);
    }
    return fb_magsense_set_calibration(Path(env, path).buf, cal);
}

NATIVE(jobject, magsense)(JNIEnv *env, jclass, jstring path)
{
    fb_magsense m;
    if (fb_magsense_get(Path(env, path).buf, &m) != 0)
        return nullptr;
    jclass cls = env->FindClass("fakeboard/FakeBoard$Magsense");
    if (!cls)
        return nullptr;
    jmethodID ctor = env->GetMethodID(cls, "<init>", "(I[IZ[IZ)V");
    if (!ctor)
        return nullptr;
    jintArray words[2];
    // This order decides the constructor arguments: words[0] is the calibration, words[1] the one
    // in use.
    const uint16_t *from[2] = {m.calibration, m.in_use};
    for (int i = 0; i < 2; i++) {
        jint w[FB_MAGSENSE_WORDS];
        // Widening from unsigned keeps 0xFFFF as 65535 rather than -1.
        for (int j = 0; j < FB_MAGSENSE_WORDS; j++)
            w[j] = from[i][j];
        words[i] = env->NewIntArray(FB_MAGSENSE_WORDS);
        if (!words[i])
            return nullptr;
        env->SetIntArrayRegion(words[i], 0, FB_MAGSENSE_WORDS, w);
    }
    return env->NewObject(cls, ctor, static_cast<jint>(m.heading), words[0],
                          static_cast<jboolean>(m.calibrated != 0), words[1],
                          static_cast<jboolean>(m.applied != 0));
}
