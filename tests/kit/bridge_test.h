// What the bridge suites share beyond the testkit: a node's calls as a
// list, standard error captured, descriptor 0 made free, and calls meant
// to end their process run in a child.  Only ops() and the node's form of
// in_child() need the emulated board: the VM's bridge test, on a real
// kernel, uses the rest.
#ifndef TESTS_KIT_BRIDGE_TEST_H
#define TESTS_KIT_BRIDGE_TEST_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testkit.h"

namespace bridge_test {

using testkit::ops;

// Everything fd delivers until end of file.
inline std::string drain(int fd)
{
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// What fn writes on standard error.
template <typename F> std::string stderr_of(F fn)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        std::abort();
    std::fflush(stderr);
    int saved = dup(2);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[1]);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out = drain(pipe_fds[0]);
    close(pipe_fds[0]);
    return out;
}

// Descriptor 0 closed for the scope, so that the next open yields it.
class FreeDescriptorZero {
public:
    FreeDescriptorZero() : saved_(dup(0)) { close(0); }
    ~FreeDescriptorZero()
    {
        dup2(saved_, 0);
        close(saved_);
    }
    FreeDescriptorZero(const FreeDescriptorZero &) = delete;
    FreeDescriptorZero &operator=(const FreeDescriptorZero &) = delete;

private:
    int saved_;
};

// How a call run in a child ended.
struct Ending {
    bool exited = false;    // by exit, not by a signal
    int status = -1;        // its exit status
    bool returned = false;  // the call came back instead
    std::string err;        // what it wrote on standard error
    std::vector<fb_op> ops; // what the node saw, up to the end (given one)
};

constexpr int RETURNED = 99;

// Runs call in a child process.
template <typename F> Ending in_child(F call)
{
    int err[2];
    if (pipe(err) != 0)
        std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        close(err[0]);
        dup2(err[1], 2);
        close(err[1]);
        call();
        _exit(RETURNED);
    }
    close(err[1]);
    Ending end;
    end.err = drain(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    end.exited = WIFEXITED(status);
    end.status = end.exited ? WEXITSTATUS(status) : -1;
    end.returned = end.exited && end.status == RETURNED;
    return end;
}

// The same on the board: the child's calls are on this process's board.
template <typename F> Ending in_child(const char *node, F call)
{
    Ending end = in_child(call);
    end.ops = ops(node);
    return end;
}

} // namespace bridge_test

#endif
