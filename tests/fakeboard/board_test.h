// What the emulated board's suites share: a fresh board for each test
// (FakeBoard) and a child process that steps with its parent (Child).
#ifndef FAKEBOARD_BOARD_TEST_H
#define FAKEBOARD_BOARD_TEST_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "testkit.h"

namespace board_test {

using testkit::bytes;
using testkit::events;
using testkit::ops;
using Ops = std::vector<fb_op>;

constexpr char NODE[] = "/dev/buzzer";

// A child process and a pipe each way, so that each side waits for the
// other's step; the child ends with _exit, closing nothing itself.
class Child {
public:
    template <typename F> explicit Child(F body)
    {
        if (pipe(up_) != 0 || pipe(down_) != 0)
            std::abort();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0)
            std::abort();
        if (pid_ == 0) {
            close(up_[0]);
            close(down_[1]);
            body(*this);
            _exit(0);
        }
        close(up_[1]);
        close(down_[0]);
    }
    ~Child() { wait(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // In the child: tell the parent, then hear what it says back.
    void tell(char c) { (void)!::write(up_[1], &c, 1); }
    char heard_back()
    {
        char c = 0;
        (void)!::read(down_[0], &c, 1);
        return c;
    }
    // In the parent.
    char heard()
    {
        char c = 0;
        (void)!::read(up_[0], &c, 1);
        return c;
    }
    void say(char c) { (void)!::write(down_[1], &c, 1); }
    int wait()
    {
        if (pid_ > 0) {
            // A child still waiting to hear back hears nothing, and ends.
            close(down_[1]);
            waitpid(pid_, &status_, 0);
            close(up_[0]);
            pid_ = 0;
        }
        return status_;
    }

private:
    int up_[2], down_[2];
    pid_t pid_ = 0;
    int status_ = -1;
};

class FakeBoard : public ::testing::Test {
protected:
    testkit::World world;
};

} // namespace board_test

#endif
