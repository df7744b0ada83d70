// libbenchfloor: the native table's floors for the JVM's benchmark
// (bench.Floor), so that Java reaches the very raw C the native benchmark
// runs, through the same kind of JNI call as the bridge.  A floor's JNI
// calls go to the JVM that calls it.
#include <jni.h>

#include "method_table.h"

namespace {
constexpr int MAX_FLOORS = 32;
// Each bound method's three sides: the bridge's as its entry sets it up
// (a serial port opened on a pty, say, for Java to hand the descriptor
// to the bridge), its floor and its raw system calls.
enum SideIndex { BRIDGE, FLOOR, RAW, SIDES };
method_table::Call sides[MAX_FLOORS][SIDES];
const method_table::Method *methods[MAX_FLOORS];
int bound;

void run(method_table::Step step, method_table::Call &c)
{
    if (step)
        step(c);
}

const method_table::Side &side(int floor, int which)
{
    const method_table::Method &m = *methods[floor];
    if (which == BRIDGE)
        return m.bridge;
    return which == RAW && m.raw.call ? m.raw : m.floor;
}
} // namespace

extern "C" JNIEXPORT jint JNICALL Java_bench_Floor_bind(JNIEnv *env, jclass, jstring name)
{
    const char *chars = env->GetStringUTFChars(name, nullptr);
    const method_table::Method *m = chars ? method_table::find(chars) : nullptr;
    if (chars)
        env->ReleaseStringUTFChars(name, chars);
    if (!m || bound == MAX_FLOORS)
        return -1;
    method_table::Call *c = sides[bound];
    method_table::bind(*m, c[BRIDGE], c[FLOOR]);
    methods[bound] = m;
    c[FLOOR].env = c[RAW].env = env;
    for (int which : {FLOOR, RAW, BRIDGE})
        if (which != RAW || m->raw.call)
            run(side(bound, which).setup, c[which]);
    return bound++;
}

extern "C" JNIEXPORT jint JNICALL Java_bench_Floor_call(JNIEnv *env, jclass, jint floor,
                                                        jcharArray data)
{
    method_table::Call &c = sides[floor][FLOOR];
    c.env = env;
    c.chars = data;
    methods[floor]->floor.call(c);
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_bench_Floor_raw(JNIEnv *env, jclass, jint floor)
{
    method_table::Call &c = sides[floor][RAW];
    c.env = env;
    side(floor, RAW).call(c);
    return 0;
}

extern "C" JNIEXPORT jint JNICALL Java_bench_Floor_bridgeFd(JNIEnv *, jclass, jint floor)
{
    return sides[floor][BRIDGE].fd;
}

// The entry's per-call steps, on one of its sides (0 the bridge's, 1 the
// floor's, 2 the raw calls').
extern "C" JNIEXPORT void JNICALL Java_bench_Floor_prepare(JNIEnv *, jclass, jint floor,
                                                           jint which)
{
    run(side(floor, which).prepare, sides[floor][which]);
}

extern "C" JNIEXPORT void JNICALL Java_bench_Floor_settle(JNIEnv *, jclass, jint floor,
                                                          jint which)
{
    run(side(floor, which).settle, sides[floor][which]);
}

extern "C" JNIEXPORT void JNICALL Java_bench_Floor_release(JNIEnv *env, jclass, jint floor)
{
    sides[floor][FLOOR].env = sides[floor][RAW].env = env;
    for (int which : {FLOOR, RAW, BRIDGE})
        if (which != RAW || methods[floor]->raw.call)
            run(side(floor, which).teardown, sides[floor][which]);
}
