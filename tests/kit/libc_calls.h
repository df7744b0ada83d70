// The libc calls a bridge makes, logged on their way to libc.  The test
// binary itself defines open, close, read, write, ioctl and select
// (exported, so a dlopen'ed library binds to them first) and hands each
// call on unchanged.  Only calls from the thread inside a Log are kept,
// and not those the test itself makes inside an Unlogged.
#ifndef TESTS_KIT_LIBC_CALLS_H
#define TESTS_KIT_LIBC_CALLS_H

#include <cstdint>
#include <string>
#include <vector>

namespace libc_calls {

struct Call {
    std::string name;          // open, close, read, write, ioctl, select
    int fd = -1;               // open: the path's result; select: nfds - 1
    std::string path;          // open
    int flags = 0;             // open
    unsigned long request = 0; // ioctl
    unsigned long arg = 0;     // ioctl: the argument as passed
    long count = 0;            // read, write: bytes asked for
    std::vector<uint8_t> data; // write: bytes given; read: bytes got;
                               // ioctl TCSETS: the record at arg
    // select: what the sets and the timeout held on entry
    bool read_set_has_fd = false, other_sets = false;
    long timeout_sec = -1, timeout_usec = -1;
    long result = 0;
    int err = 0; // errno when result < 0
};

// Keeps this thread's calls from construction to destruction.
class Log {
public:
    Log();
    ~Log();
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    const std::vector<Call> &calls() const;
    std::vector<std::string> names() const;
};

// The test's own calls, not logged while one of these lives.
class Unlogged {
public:
    Unlogged();
    ~Unlogged();
    Unlogged(const Unlogged &) = delete;
    Unlogged &operator=(const Unlogged &) = delete;

private:
    std::vector<Call> *saved_;
};

} // namespace libc_calls

#endif
