// fakeboard.TimerSignal's natives: a timer that signals the calling thread
// (SIGALRM, caught by a handler installed without SA_RESTART), so the wait
// that thread then makes in a bridge is cut into by signals, as an app's
// own timer or a profiler would cut into it.  Test equipment only.
#include <jni.h>

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> caught{0};
timer_t timer;
bool armed = false;

void on_signal(int) { caught++; }

} // namespace

#define NATIVE(ret, name) \
    extern "C" __attribute__((visibility("default"))) JNIEXPORT ret JNICALL \
        Java_fakeboard_TimerSignal_##name

NATIVE(jint, start)(JNIEnv *, jclass, jint first_us, jint every_us)
{
    caught = 0;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, nullptr) != 0)
        return -1;
    sigevent ev = {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0)
        return -1;
    armed = true;
    itimerspec t = {{every_us / 1000000, every_us % 1000000 * 1000L},
                    {first_us / 1000000, first_us % 1000000 * 1000L}};
    return timer_settime(timer, 0, &t, nullptr);
}

NATIVE(jint, stop)(JNIEnv *, jclass)
{
    if (armed)
        timer_delete(timer);
    armed = false;
    return caught;
}
