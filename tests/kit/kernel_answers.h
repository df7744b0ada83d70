// What a Linux kernel answers on the board's nodes, for calls whose answer
// the kernel's own file layer decides (open flags, descriptor modes, the
// generic ioctls, user-memory ranges, seeks, waits) rather than the driver.
// One table, run in both homes of the drivers: in the kernel VMs against
// the drivers built as a kernel module (boardtest), and on the host against
// the emulated board (tests/fakeboard/kernel_answers_test.cpp), which must answer
// as the kernel does.  The nodes are 0666 character devices: /dev/buzzer,
// /dev/segment and /dev/proximity plain, /dev/charpanel, /dev/magsense_sensor.
#ifndef TESTS_KIT_KERNEL_ANSWERS_H
#define TESTS_KIT_KERNEL_ANSWERS_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kernel_answers {

// The open file's large-file flag that a 64-bit x86 kernel adds to every
// open; user space there has no such flag of its own (O_LARGEFILE is 0).
#if defined(__x86_64__)
constexpr int KERNEL_LARGEFILE = 0100000;
#else
constexpr int KERNEL_LARGEFILE = 0;
#endif

// Where the drivers are: how a case sets a plain node's value, and where
// it reports.
struct Home {
    virtual ~Home() = default;
    virtual void set_value(const char *path, const std::vector<uint8_t> &bytes) = 0;
    virtual void check(const std::string &name, bool ok, const std::string &detail) = 0;
};

// A call's answer: its result, and errno when it failed.
struct Answer {
    long result;
    int err;
    bool operator==(const Answer &o) const { return result == o.result && err == o.err; }
};

inline Answer answer(long result) { return {result, result < 0 ? errno : 0}; }
inline Answer ok(long result) { return {result, 0}; }
inline Answer fails(int err) { return {-1, err}; }

inline std::string show(const Answer &a)
{
    char buf[64];
    if (a.result < 0)
        snprintf(buf, sizeof(buf), "-1 (%s)", strerror(a.err));
    else
        snprintf(buf, sizeof(buf), "%ld", a.result);
    return buf;
}

// A case's calls, each with the answer the kernel gives.
class Case {
public:
    Case(Home &home, const char *name) : home_(home), name_(name) {}
    ~Case() { home_.check(name_, detail_.empty(), detail_); }
    Case(const Case &) = delete;
    Case &operator=(const Case &) = delete;

    void expect(const char *what, Answer got, Answer want)
    {
        if (!(got == want))
            detail_ += std::string(detail_.empty() ? "" : "; ") + what + " gave " + show(got) +
                       ", the kernel " + show(want);
    }

private:
    Home &home_;
    std::string name_;
    std::string detail_;
};

inline int open_node(const char *path, int flags) { return open(path, flags); }

inline void run(Home &home)
{
    const char *BUZZER = "/dev/buzzer", *SEGMENT = "/dev/segment",
               *PROXIMITY = "/dev/proximity", *LCD = "/dev/charpanel";
    const std::vector<uint8_t> SAMPLE = {0x34, 0x12, 0, 0};
    char byte = 'x';
    int fd;

    {
        // Access mode 3: both permissions checked, neither granted.
        Case c(home, "open with access mode 3 is for ioctls only");
        fd = open_node(BUZZER, 3);
        c.expect("open", ok(fd >= 0 ? 0 : fd), ok(0));
        c.expect("write", answer(write(fd, &byte, 1)), fails(EBADF));
        c.expect("read", answer(read(fd, &byte, 1)), fails(EBADF));
        c.expect("ioctl", answer(ioctl(fd, 0x1234, 0)), ok(0));
        close(fd);
    }
    {
        Case c(home, "F_GETFL shows the open file's flags as the kernel keeps them");
        fd = open_node(SEGMENT, O_RDWR | 0x1000 | O_CLOEXEC | O_NOCTTY);
        c.expect("F_GETFL", answer(fcntl(fd, F_GETFL)), ok(0x1002 | KERNEL_LARGEFILE));
        c.expect("F_SETFL", answer(fcntl(fd, F_SETFL, O_NONBLOCK | O_APPEND)), ok(0));
        c.expect("F_GETFL after", answer(fcntl(fd, F_GETFL)),
                 ok(0x1002 | O_NONBLOCK | O_APPEND | KERNEL_LARGEFILE));
        // A device has no direct I/O.
        c.expect("F_SETFL O_DIRECT", answer(fcntl(fd, F_SETFL, O_DIRECT)), fails(EINVAL));
        c.expect("F_GETFL kept", answer(fcntl(fd, F_GETFL)),
                 ok(0x1002 | O_NONBLOCK | O_APPEND | KERNEL_LARGEFILE));
        close(fd);
    }
    {
        Case c(home, "open flags a device refuses");
        c.expect("O_DIRECTORY", answer(open_node(BUZZER, O_WRONLY | O_DIRECTORY)),
                 fails(ENOTDIR));
        c.expect("O_CREAT O_EXCL", answer(open(BUZZER, O_WRONLY | O_CREAT | O_EXCL, 0666)),
                 fails(EEXIST));
        c.expect("O_DIRECT", answer(open_node(BUZZER, O_WRONLY | O_DIRECT)), fails(EINVAL));
    }
    {
        // The driver does not read the argument, whatever the request's
        // size bits say.
        Case c(home, "an ioctl argument the plain driver does not read is not fetched");
        fd = open_node(BUZZER, O_WRONLY);
        c.expect("_IOW with no argument", answer(ioctl(fd, _IOW('x', 3, uint32_t), 0)), ok(0));
        close(fd);
    }
    {
        // FIONBIO, FIOCLEX, FIONCLEX, FIOASYNC, FIOQSIZE and FIGETBSZ never
        // reach a device's driver.
        Case c(home, "the generic ioctls are the kernel's own");
        fd = open_node(BUZZER, O_WRONLY);
        int on = 1, off = 0, size = 0;
        c.expect("FIONBIO on", answer(ioctl(fd, FIONBIO, &on)), ok(0));
        c.expect("F_GETFL", answer(fcntl(fd, F_GETFL)), ok(O_WRONLY | O_NONBLOCK | KERNEL_LARGEFILE));
        c.expect("FIONBIO off", answer(ioctl(fd, FIONBIO, &off)), ok(0));
        c.expect("F_GETFL again", answer(fcntl(fd, F_GETFL)), ok(O_WRONLY | KERNEL_LARGEFILE));
        c.expect("FIONBIO without its word", answer(ioctl(fd, FIONBIO, 0)), fails(EFAULT));
        c.expect("FIOCLEX", answer(ioctl(fd, FIOCLEX, 0)), ok(0));
        c.expect("F_GETFD", answer(fcntl(fd, F_GETFD)), ok(FD_CLOEXEC));
        c.expect("FIONCLEX", answer(ioctl(fd, FIONCLEX, 0)), ok(0));
        c.expect("F_GETFD again", answer(fcntl(fd, F_GETFD)), ok(0));
        // No asynchronous notice without the driver's support.
        c.expect("FIOASYNC", answer(ioctl(fd, FIOASYNC, &on)), fails(ENOTTY));
        c.expect("FIOQSIZE", answer(ioctl(fd, FIOQSIZE, &size)), fails(ENOTTY));
        c.expect("FIGETBSZ", answer(ioctl(fd, FIGETBSZ, &size)), ok(0));
        c.expect("FIGETBSZ's size", ok(size), ok(4096));
        close(fd);
    }
    {
        // The range is checked before any driver runs.
        Case c(home, "a count beyond the address space faults before the driver");
        home.set_value(PROXIMITY, SAMPLE);
        fd = open_node(PROXIMITY, O_RDONLY);
        int32_t sample = 0;
        // Out of the compiler's sight, which would refuse the count.
        const volatile size_t beyond = SIZE_MAX;
        void *const volatile into = &sample;
        c.expect("read", answer(read(fd, into, beyond)), fails(EFAULT));
        c.expect("read of four", answer(read(fd, &sample, 4)), ok(4));
        c.expect("read of nothing", answer(read(fd, &sample, 0)), ok(0));
        close(fd);
        fd = open_node(BUZZER, O_WRONLY);
        c.expect("write", answer(write(fd, into, beyond)), fails(EFAULT));
        close(fd);
    }
    {
        Case c(home, "user memory with a hole faults");
        uint8_t *pages = static_cast<uint8_t *>(
            mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(pages + 4096, 4096, PROT_NONE);
        memset(pages, 'a', 4096);
        fd = open_node(PROXIMITY, O_RDONLY);
        c.expect("read across the hole", answer(read(fd, pages + 4094, 4)), fails(EFAULT));
        close(fd);
        // The LCD takes text in chunks of 256: the first is on the panel.
        fd = open_node(LCD, O_WRONLY | O_NONBLOCK);
        c.expect("LCD write across the hole", answer(write(fd, pages + 4096 - 300, 600)),
                 ok(256));
        c.expect("LCD write into the hole", answer(write(fd, pages + 4096, 1)), fails(EFAULT));
        close(fd);
        munmap(pages, 8192);
    }
    {
        // The board kernel's default seek: the position moves, a device
        // has size 0 and no data to find.
        Case c(home, "seeks on a device");
        fd = open_node(PROXIMITY, O_RDONLY);
        c.expect("SEEK_SET", answer(lseek(fd, 5, SEEK_SET)), ok(5));
        c.expect("SEEK_CUR", answer(lseek(fd, 3, SEEK_CUR)), ok(8));
        c.expect("SEEK_END", answer(lseek(fd, 0, SEEK_END)), ok(0));
        c.expect("SEEK_CUR back", answer(lseek(fd, -1, SEEK_CUR)), fails(EINVAL));
        c.expect("SEEK_DATA", answer(lseek(fd, 0, SEEK_DATA)), fails(ENXIO));
        c.expect("SEEK_HOLE", answer(lseek(fd, 0, SEEK_HOLE)), fails(ENXIO));
        close(fd);
    }
    {
        Case c(home, "waits see what the driver's poll says");
        home.set_value(PROXIMITY, {});
        fd = open_node(PROXIMITY, O_RDONLY);
        pollfd p = {fd, POLLIN | POLLOUT, 0};
        c.expect("poll without a value", answer(poll(&p, 1, 0)), ok(1));
        c.expect("its events", ok(p.revents), ok(POLLOUT));
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        timeval none = {0, 0};
        c.expect("select without a value", answer(select(fd + 1, &r, nullptr, nullptr, &none)),
                 ok(0));
        home.set_value(PROXIMITY, SAMPLE);
        p.revents = 0;
        c.expect("poll with a value", answer(poll(&p, 1, 0)), ok(1));
        c.expect("its events", ok(p.revents), ok(POLLIN | POLLOUT));
        FD_SET(fd, &r);
        c.expect("select with a value", answer(select(fd + 1, &r, nullptr, nullptr, &none)),
                 ok(1));
        close(fd);
        // No poll of its own: the kernel's default, ready both ways.
        fd = open_node(LCD, O_WRONLY | O_NONBLOCK);
        p = {fd, POLLIN | POLLOUT | POLLPRI, 0};
        c.expect("LCD poll", answer(poll(&p, 1, 0)), ok(1));
        c.expect("LCD events", ok(p.revents), ok(POLLIN | POLLOUT));
        close(fd);
    }
    {
        Case c(home, "descriptor modes and missing operations");
        fd = open_node(BUZZER, O_WRONLY);
        c.expect("read on write-only", answer(read(fd, &byte, 1)), fails(EBADF));
        close(fd);
        fd = open_node(PROXIMITY, O_RDONLY);
        c.expect("write on read-only", answer(write(fd, &byte, 1)), fails(EBADF));
        close(fd);
        fd = open_node(LCD, O_RDWR);
        c.expect("LCD read", answer(read(fd, &byte, 1)), fails(EINVAL));
        close(fd);
        c.expect("close again", answer(close(fd)), fails(EBADF));
        fd = open_node(PROXIMITY, O_RDONLY);
        struct stat st;
        c.expect("fstat", answer(fstat(fd, &st)), ok(0));
        c.expect("a character device", ok(S_ISCHR(st.st_mode)), ok(1));
        c.expect("mode", ok(st.st_mode & 07777), ok(0666));
        c.expect("size", ok(long(st.st_size)), ok(0));
        c.expect("block size", ok(long(st.st_blksize)), ok(4096));
        close(fd);
    }
    {
        // A path only: the driver is not opened, and nothing but the
        // file layer's own calls work.
        Case c(home, "O_PATH opens no device");
        fd = open_node(PROXIMITY, O_PATH);
        c.expect("open", ok(fd >= 0 ? 0 : fd), ok(0));
        c.expect("read", answer(read(fd, &byte, 1)), fails(EBADF));
        c.expect("ioctl", answer(ioctl(fd, 0x1234, 0)), fails(EBADF));
        struct stat st;
        c.expect("fstat", answer(fstat(fd, &st)), ok(0));
        c.expect("a character device", ok(S_ISCHR(st.st_mode)), ok(1));
        c.expect("F_GETFL", answer(fcntl(fd, F_GETFL)), ok(O_PATH));
        close(fd);
    }
}

} // namespace kernel_answers

#endif
