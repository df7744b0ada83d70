// libbenchfloor: the native table's floors for the JVM's benchmark
// (bench.Floor), so that Java reaches the very raw C the native benchmark
// runs, through the same kind of JNI call as the bridge.
#include <jni.h>

#include "calls.h"

namespace {
constexpr int MAX_FLOORS = 32;
calls::Call floors[MAX_FLOORS];
// The bridge's side as its entry sets it up (a serial port opened on a
// pty, say), for Java to hand the descriptor to the bridge.
calls::Call bridges[MAX_FLOORS];
const calls::Method *methods[MAX_FLOORS];
int bound;

void run(calls::Step step, calls::Call &c)
{
    if (step)
        step(c);
}
} // namespace

extern "C" JNIEXPORT jint JNICALL Java_bench_Floor_bind(JNIEnv *env, jclass, jstring name)
{
    const char *chars = env->GetStringUTFChars(name, nullptr);
    const calls::Method *m = chars ? calls::find(chars) : nullptr;
    if (chars)
        env->ReleaseStringUTFChars(name, chars);
    if (!m || bound == MAX_FLOORS)
        return -1;
    calls::bind(*m, bridges[bound], floors[bound]);
    methods[bound] = m;
    floors[bound].env = env;
    run(m->floor.setup, floors[bound]);
    run(m->bridge.setup, bridges[bound]);
    return bound++;
}

extern "C" JNIEXPORT jint JNICALL Java_bench_Floor_call(JNIEnv *env, jclass, jint floor,
                                                        jcharArray data)
{
    calls::Call &c = floors[floor];
    c.env = env;
    c.chars = data;
    methods[floor]->floor.call(c);
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_bench_Floor_bridgeFd(JNIEnv *, jclass, jint floor)
{
    return bridges[floor].fd;
}

// The entry's per-call steps, on its floor's side or its bridge's.
extern "C" JNIEXPORT void JNICALL Java_bench_Floor_prepare(JNIEnv *, jclass, jint floor,
                                                           jboolean bridge)
{
    run(bridge ? methods[floor]->bridge.prepare : methods[floor]->floor.prepare,
        bridge ? bridges[floor] : floors[floor]);
}

extern "C" JNIEXPORT void JNICALL Java_bench_Floor_settle(JNIEnv *, jclass, jint floor,
                                                          jboolean bridge)
{
    run(bridge ? methods[floor]->bridge.settle : methods[floor]->floor.settle,
        bridge ? bridges[floor] : floors[floor]);
}

extern "C" JNIEXPORT void JNICALL Java_bench_Floor_release(JNIEnv *env, jclass, jint floor)
{
    floors[floor].env = env;
    run(methods[floor]->floor.teardown, floors[floor]);
    run(methods[floor]->bridge.teardown, bridges[floor]);
}
