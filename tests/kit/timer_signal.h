// A timer that signals this process while a wait runs: SIGALRM every
// `every_us`, first after `first_us`, caught by a handler installed
// without SA_RESTART, so a sleep or select it reaches returns EINTR, as
// under a profiler or an app's own timer.
#ifndef TESTS_KIT_TIMER_SIGNAL_H
#define TESTS_KIT_TIMER_SIGNAL_H

#include <signal.h>
#include <sys/time.h>

#include <atomic>

class TimerSignal {
public:
    TimerSignal(long first_us, long every_us)
    {
        caught() = 0;
        struct sigaction sa = {};
        sa.sa_handler = [](int) { caught()++; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART
        sigaction(SIGALRM, &sa, nullptr);
        itimerval t = {{0, every_us}, {0, first_us}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~TimerSignal()
    {
        itimerval off = {};
        // The handler stays: a signal still on its way (valgrind delivers
        // late) must not end the process.
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    TimerSignal(const TimerSignal &) = delete;
    TimerSignal &operator=(const TimerSignal &) = delete;

    // Signals caught since the timer was set.
    static int count() { return caught(); }

private:
    static std::atomic<int> &caught()
    {
        static std::atomic<int> n{0};
        return n;
    }
};

#endif
