/*
 * Defines the libc entry points that the test binary puts in front of libc's own. Each wrapper
 * finds the real function once, calls it, and, if the calling thread has a log, hands a filled
 * Call to keep(). The log is a per-thread pointer that Log sets and Unlogged hides for a while, so
 * a null pointer means plain forwarding. Arguments the call may overwrite are recorded before it,
 * results after it, and the caller sees the result and errno of the real call.
 */
#include "libc_calls.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace libc_calls {
namespace {

thread_local std::vector<Call> *log_ = nullptr;

// RTLD_NEXT starts the search after the object holding this code; a plain lookup could find the
// wrapper itself and recurse without end.
template <typename F> F *next(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (!p) {
        std::fprintf(stderr, "libc_calls: no %s after the test binary\n", name);
        std::abort();
    }
    return reinterpret_cast<F *>(p);
}

// Logs a call with what it gave; errno is put back as the call left it.
void keep(Call c, long result, int err)
{
    c.result = result;
    c.err = result < 0 ? err : 0;
    log_->push_back(std::move(c));
    // Growing the vector can change errno, so it is restored last.
    errno = err;
}

template <typename F>
int open_as(const char *name, const char *path, int flags, va_list ap)
{
    static F *real = next<F>(name);
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    int fd = real(path, flags, mode);
    int err = errno;
    if (!log_)
        return fd;
    Call c;
    // open64 comes through here too and is logged under the same name.
    c.name = "open";
    c.path = path;
    c.flags = flags;
    c.fd = fd;
    keep(c, fd, err);
    return fd;
}

} // namespace

Log::Log() { log_ = new std::vector<Call>; }
Log::~Log()
{
    delete log_;
    log_ = nullptr;
}
// With no log active this saves and restores null, so it is harmless there and can be nested.
// Inside a Log it has to end before the Log does, or it would put back a pointer to a deleted
// vector.
Unlogged::Unlogged() : saved_(log_) { log_ = nullptr; }
Unlogged::~Unlogged() { log_ = saved_; }

// Reads the calling thread's pointer, so it must be called on the Log's own thread and outside any
// Unlogged, where the pointer is null.
const std::vector<Call> &Log::calls() const { return *log_; }
std::vector<std::string> Log::names() const
{
    std::vector<std::string> out;
    for (const Call &c : *log_)
        out.push_back(c.name);
    return out;
}

} // namespace libc_calls

using libc_calls::Call;
using libc_calls::keep;
using libc_calls::next;

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = libc_calls::open_as<int(const char *, int, ...)>("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = libc_calls::open_as<int(const char *, int, ...)>("open64", path, flags, ap);
    va_end(ap);
    return fd;
}

int close(int fd)
{
    static auto *real = next<int(int)>("close");
    int r = real(fd);
    int err = errno;
    if (!libc_calls::log_)
        return r;
    Call c;
    c.name = "close";
    c.fd = fd;
    keep(c, r, err);
    return r;
}

ssize_t read(int fd, void *buf, size_t count)
{
    static auto *real = next<ssize_t(int, void *, size_t)>("read");
    ssize_t r = real(fd, buf, count);
    // Taken before the copy below, whose allocation could change errno.
    int err = errno;
    if (!libc_calls::log_)
        return r;
    Call c;
    c.name = "read";
    c.fd = fd;
    c.count = static_cast<long>(count);
    if (r > 0) {
        auto *p = static_cast<const uint8_t *>(buf);
        c.data.assign(p, p + r);
    }
    keep(c, r, err);
    return r;
}

ssize_t write(int fd, const void *buf, size_t count)
{
    static auto *real = next<ssize_t(int, const void *, size_t)>("write");
    if (!libc_calls::log_)
        return real(fd, buf, count);
    Call c;
    c.name = "write";
    c.fd = fd;
    c.count = static_cast<long>(count);
    auto *p = static_cast<const uint8_t *>(buf);
    // Keeps all the bytes offered, even if fewer are taken: a write of 10 that returns 4 logs 10
    // bytes with result 4.
    c.data.assign(p, p + count);
    ssize_t r = real(fd, buf, count);
    keep(c, r, errno);
    return r;
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    static auto *real = next<int(int, unsigned long, ...)>("ioctl");
    va_list ap;
    va_start(ap, request);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    if (!libc_calls::log_)
        return real(fd, request, arg);
    Call c;
    c.name = "ioctl";
    c.fd = fd;
    c.request = request;
    c.arg = arg;
    // The settings record as the library passed it: the kernel's 36 bytes.
    if (request == TCSETS) {
        auto *p = reinterpret_cast<const uint8_t *>(arg);
        c.data.assign(p, p + 36);
    }
    int r = real(fd, request, arg);
    keep(c, r, errno);
    return r;
}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           struct timeval *timeout)
{
    static auto *real =
        next<int(int, fd_set *, fd_set *, fd_set *, struct timeval *)>("select");
    if (!libc_calls::log_)
        return real(nfds, readfds, writefds, exceptfds, timeout);
    Call c;
    c.name = "select";
    c.fd = nfds - 1;
    // FD_ISSET is defined only for 0 to FD_SETSIZE - 1, hence the bounds first. With nfds 8 this
    // tests descriptor 7; with nfds 0 it is false.
    c.read_set_has_fd = readfds && nfds > 0 && nfds <= FD_SETSIZE &&
                        FD_ISSET(nfds - 1, readfds);
    c.other_sets = writefds || exceptfds;
    // Linux select rewrites the sets and the timeout, so both are read before the call. A null
    // timeout leaves the fields at -1.
    if (timeout) {
        c.timeout_sec = timeout->tv_sec;
        c.timeout_usec = timeout->tv_usec;
    }
    int r = real(nfds, readfds, writefds, exceptfds, timeout);
    keep(c, r, errno);
    return r;
}

} // extern "C"
