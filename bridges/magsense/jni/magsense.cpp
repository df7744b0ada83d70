// libmagsense: the compass sensor through "/dev/magsense_sensor", for
// com.torvane.magsense.MagsenseActivity.  Outlives a call: `envir`, the
// words the sensor last delivered, for the life of the process; and the
// calibration file, which a calibration replaces whole or not at all.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bridge.h"

namespace {

constexpr char DEVICE[] = "/dev/magsense_sensor";
constexpr char CAL_FILE[] = "/etc/compass_cal_data.txt";
// New words are written here first and renamed over the calibration file:
// a kill or a full disk at any moment leaves the old file or the new one.
constexpr char CAL_TEMP[] = "/etc/compass_cal_data.txt.new";
constexpr mode_t NEW_FILE_MODE = 0666; // less the umask, as fopen creates

constexpr unsigned int IOCTL_CALIBRATE = 0x4D00;       // _IO('M', 0)
constexpr unsigned int IOCTL_APPLY_CAL = 0x4D01;       // _IO('M', 1)
constexpr unsigned int IOCTL_GET_CAL = 0x800A4D02;     // _IOR('M', 2, 10 bytes)
// One word is stored, although the heading is held in 32 bits.
constexpr unsigned int IOCTL_GET_HEADING = 0x80024D03; // _IOR('M', 3, 2 bytes)
constexpr unsigned long NO_ARGUMENT = 0;

constexpr useconds_t CALIBRATE_PAUSE_US = 200000;
constexpr useconds_t HEADING_PAUSE_US = 100000;

// Five 16-bit words in the machine's byte order: what crosses the node.
constexpr int WORDS = 5;
struct Record {
    uint16_t word[WORDS];
};
static_assert(sizeof(Record) == 10, "the record is ten bytes, no padding");

// Process-wide and unguarded: the activity calls from one thread at a time.
Record envir;

// The file is read and written through descriptors and stack buffers:
// stdio would allocate its stream on the heap, and the atomic rewrite
// needs fsync, ftruncate and rename on a descriptor anyway.

// Five values of at most eight digits, four blanks between them.
constexpr size_t TEXT_MAX = WORDS * 8 + WORDS - 1;

// The text "%x %x %x %x %x" gives, each word sign-extended to 32 bits;
// returns its length.
size_t format(const Record &cal, char (&text)[TEXT_MAX + 1])
{
    static const char DIGITS[] = "0123456789abcdef";
    size_t len = 0;
    for (int i = 0; i < WORDS; i++) {
        uint32_t value = cal.word[i];
        if (value & 0x8000)
            value |= 0xFFFF0000u;
        if (i > 0)
            text[len++] = ' ';
        int shift = 28;
        while (shift > 0 && (value >> shift) == 0)
            shift -= 4;
        for (; shift >= 0; shift -= 4)
            text[len++] = DIGITS[(value >> shift) & 0xF];
    }
    return len;
}

// The calibration file's bytes one at a time; a failed read ends them.
class Text {
public:
    static constexpr int END = -1;
    explicit Text(int fd) : fd_(fd) {}

    int peek()
    {
        if (pos_ == len_) {
            ssize_t got = ended_ ? 0 : read(fd_, buf_, sizeof buf_);
            if (got <= 0) {
                ended_ = true;
                return END;
            }
            len_ = static_cast<size_t>(got);
            pos_ = 0;
        }
        return static_cast<unsigned char>(buf_[pos_]);
    }
    void next() { pos_++; }

private:
    int fd_;
    char buf_[64];
    size_t len_ = 0;
    size_t pos_ = 0;
    bool ended_ = false;
};

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One value as "%x" reads it: white space, an optional sign, an optional
// "0x", hex digits, converted in 64 bits as the C library converts: a
// value beyond them is all ones, whatever its sign.  Only the low 32 bits
// are kept.
bool read_value(Text &text, uint32_t &value)
{
    while (is_space(text.peek()))
        text.next();
    bool negative = false;
    if (text.peek() == '+' || text.peek() == '-') {
        negative = text.peek() == '-';
        text.next();
    }
    bool digits = false;
    bool beyond = false;
    uint64_t wide = 0;
    if (text.peek() == '0') {
        text.next();
        digits = true;
        if (text.peek() == 'x' || text.peek() == 'X')
            text.next();
    }
    for (int d; (d = hex_digit(text.peek())) >= 0; text.next()) {
        beyond = beyond || (wide >> 60) != 0;
        wide = wide << 4 | static_cast<uint64_t>(d);
        digits = true;
    }
    if (beyond)
        wide = UINT64_MAX;
    else if (negative)
        wide = 0u - wide;
    value = static_cast<uint32_t>(wide);
    return digits;
}

// The five words from the start of the file; text after them is ignored.
bool read_record(int file, Record &cal)
{
    Text text(file);
    for (int i = 0; i < WORDS; i++) {
        uint32_t value;
        if (!read_value(text, value))
            return false;
        cal.word[i] = static_cast<uint16_t>(value & 0xFFFF);
    }
    return true;
}

// Where the new words will go: the temporary file, or, where the
// directory takes no new file, the calibration file itself.
struct Target {
    int fd;
    bool in_place;
};

Target open_target()
{
    int fd = open(CAL_TEMP, O_WRONLY | O_CREAT | O_TRUNC, NEW_FILE_MODE);
    if (fd >= 0)
        return {fd, false};
    // Not truncated: the old words stay until the new ones are in hand.
    return {open(CAL_FILE, O_WRONLY), true};
}

// Stores text (followed by one spare byte) and closes the target; false
// when the new words may not have reached storage.
bool store(const Target &target, char (&text)[TEXT_MAX + 1], size_t len)
{
    bool ok;
    if (!target.in_place) {
        ok = write(target.fd, text, len) == static_cast<ssize_t>(len) &&
             fsync(target.fd) == 0;
        ok = close(target.fd) == 0 && ok;
        ok = ok && rename(CAL_TEMP, CAL_FILE) == 0;
        if (!ok)
            unlink(CAL_TEMP);
        return ok;
    }
    // One write from the start: the new text and a blank over the old
    // text, then the old tail cut off.  Until the cut, the file reads as
    // the new words: the blank ends the fifth value, the rest is ignored.
    text[len] = ' ';
    ok = write(target.fd, text, len + 1) == static_cast<ssize_t>(len + 1) &&
         ftruncate(target.fd, static_cast<off_t>(len)) == 0 &&
         fsync(target.fd) == 0;
    ok = close(target.fd) == 0 && ok;
    return ok;
}

} // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_magsense_MagsenseActivity_MagsenseControl(JNIEnv *, jobject)
{
    int32_t heading = 0;
    int fd = open(DEVICE, O_RDWR);
    if (fd < 0)
        return -1;
    int file = open(CAL_FILE, O_RDONLY);
    if (file < 0) {
        close(fd);
        return -2;
    }
    // Fewer than five values would leave words undefined: nothing is sent.
    Record cal;
    if (!read_record(file, cal)) {
        close(file);
        close(fd);
        return -2;
    }

    // The driver's answers are not examined.
    ssize_t written = write(fd, &cal, sizeof cal);
    (void)written;
    ioctl(fd, IOCTL_APPLY_CAL, NO_ARGUMENT);
    close(file);
    // The driver stores one word into the zeroed low half.
    ioctl(fd, IOCTL_GET_HEADING, &heading);
    usleep(HEADING_PAUSE_US);
    close(fd);
    return heading;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_magsense_MagsenseActivity_MagsenseCal(JNIEnv *, jobject)
{
    int fd = open(DEVICE, O_RDWR);
    if (fd < 0)
        return -1;
    // What will be written is opened before the sensor is asked anything.
    Target target = open_target();
    if (target.fd < 0) {
        close(fd);
        return -3;
    }

    ioctl(fd, IOCTL_CALIBRATE, NO_ARGUMENT);
    usleep(CALIBRATE_PAUSE_US);
    // A command that stores nothing leaves envir as it was.
    ioctl(fd, IOCTL_GET_CAL, &envir);

    char text[TEXT_MAX + 1];
    size_t len = format(envir, text);
    bool stored = store(target, text, len);
    close(fd);
    return stored ? 0 : -3;
}
