// libmagsense: the compass sensor through "/dev/magsense_sensor", for
// com.torvane.magsense.MagsenseActivity.  Outlives a call: `envir`, the
// words the sensor last delivered, for the life of the process; and the
// calibration file, which a calibration replaces whole or not at all.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "bridge.h"

namespace {

constexpr char DEVICE[] = "/dev/magsense_sensor";
constexpr char CAL_DIR[] = "/etc";
constexpr char CAL_FILE[] = "/etc/compass_cal_data.txt";
// The temporary file: new words are written here first, synced, renamed
// over the calibration file, and the directory synced, so a kill, a full
// disk or a power cut at any moment leaves the old file or the new one.
// One fixed name, so a kill leaves at most one stale file (never read).
// It is only ever created afresh (O_EXCL): whatever stands at the name
// (a stale file, or a link another app planted) is unlinked, which
// removes the entry itself and never its target, and the exclusive
// create is tried once more.  If that fails too, the calibration file is
// rewritten in place.  O_EXCL alone never follows a link at the name, so
// O_NOFOLLOW changes nothing a test could see: it says at the open that
// no link is followed, and would hold if O_EXCL went.
constexpr char CAL_TEMP[] = "/etc/compass_cal_data.txt.new";
constexpr int CAL_TEMP_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr mode_t NEW_FILE_MODE = 0666; // less the umask, as fopen creates
// The calibration file itself, rewritten in place: never through a link,
// and a FIFO planted there cannot hold the call (it is then refused).
constexpr int CAL_IN_PLACE_FLAGS = O_WRONLY | O_NOFOLLOW | O_NONBLOCK;
// Read likewise without waiting: a FIFO planted at the file would hold the
// heading for good; it and any other non-file count as no file.
constexpr int CAL_READ_FLAGS = O_RDONLY | O_NONBLOCK;

constexpr unsigned int IOCTL_CALIBRATE = 0x4D00;       // _IO('M', 0)
constexpr unsigned int IOCTL_APPLY_CAL = 0x4D01;       // _IO('M', 1)
constexpr unsigned int IOCTL_GET_CAL = 0x800A4D02;     // _IOR('M', 2, 10 bytes)
// One word is stored, although the heading is held in 32 bits.
constexpr unsigned int IOCTL_GET_HEADING = 0x80024D03; // _IOR('M', 3, 2 bytes)
constexpr unsigned long NO_ARGUMENT = 0;

constexpr long CALIBRATE_PAUSE_US = 200000;
constexpr long HEADING_PAUSE_US = 100000;

// The whole pause: a signal whose handler ends the sleep early (one
// installed without restart, a timer, a profiler) only splits it, and
// the time left is slept out.
void pause_for(long us)
{
    timespec left = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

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

// The calibration file opened for reading, or -1: only a regular file.
int open_cal_file()
{
    int fd = open(CAL_FILE, CAL_READ_FLAGS);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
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
// directory takes no new file, the calibration file itself (its size then
// known, to be made large enough before the new words go in).
struct Target {
    int fd;
    bool in_place;
    off_t size;
};

Target open_target()
{
    int fd = open(CAL_TEMP, CAL_TEMP_FLAGS, NEW_FILE_MODE);
    if (fd < 0 && errno == EEXIST) {
        unlink(CAL_TEMP);
        fd = open(CAL_TEMP, CAL_TEMP_FLAGS, NEW_FILE_MODE);
    }
    if (fd >= 0)
        return {fd, false, 0};
    // Not truncated: the old words stay until the new ones are in hand.
    fd = open(CAL_FILE, CAL_IN_PLACE_FLAGS);
    if (fd < 0)
        return {fd, true, 0};
    // Only a plain file of one name: never another file linked here.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        return {-1, true, 0};
    }
    return {fd, true, st.st_size};
}

bool put(int fd, const char *bytes, size_t len, off_t at)
{
    return pwrite(fd, bytes, len, at) == static_cast<ssize_t>(len);
}

// Stores text (followed by one spare byte) and closes the target; false
// when the new words may not have reached storage, or a power cut could
// still take them back.
bool store(const Target &target, char (&text)[TEXT_MAX + 1], size_t len)
{
    bool ok;
    if (!target.in_place) {
        ok = write(target.fd, text, len) == static_cast<ssize_t>(len) &&
             fsync(target.fd) == 0;
        ok = close(target.fd) == 0 && ok;
        ok = ok && rename(CAL_TEMP, CAL_FILE) == 0;
        if (!ok) {
            unlink(CAL_TEMP);
            return false;
        }
        // The rename lives in the directory: until that is synced, a power
        // cut can bring the old file back.
        int dir = open(CAL_DIR, O_RDONLY | O_DIRECTORY);
        if (dir < 0)
            return false;
        ok = fsync(dir) == 0;
        return close(dir) == 0 && ok;
    }
    // In place, each step synced before the next, so that a power cut
    // anywhere leaves the old words or the new, never a mix:
    // 1. a file shorter than the new text and its blank grows by blanks
    //    first (the old words unchanged), so step 2 never changes the size
    //    and a cut cannot leave new text cut short by an old length;
    // 2. the new text, then blanks over what is left of the old text (up
    //    to the longest text), go over the start in one write within the
    //    first sector, which storage writes whole;
    // 3. the file is cut to the new text.
    static const char BLANKS[TEXT_MAX + 1] = {
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
        ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
    };
    static_assert(sizeof BLANKS == 45, "one blank per byte of the longest text");
    const off_t need = static_cast<off_t>(len + 1);
    ok = true;
    if (target.size < need) {
        size_t grow = static_cast<size_t>(need - target.size);
        ok = put(target.fd, BLANKS, grow, target.size) && fsync(target.fd) == 0;
    }
    const off_t size = target.size < need ? need : target.size;
    const size_t cover = size < static_cast<off_t>(sizeof text) ? static_cast<size_t>(size)
                                                                : sizeof text;
    for (size_t i = len; i < cover; i++)
        text[i] = ' ';
    ok = ok && put(target.fd, text, cover, 0) && fsync(target.fd) == 0 &&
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
    int file = open_cal_file();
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
    pause_for(HEADING_PAUSE_US);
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
    pause_for(CALIBRATE_PAUSE_US);
    // A command that stores nothing leaves envir as it was.
    ioctl(fd, IOCTL_GET_CAL, &envir);

    char text[TEXT_MAX + 1];
    size_t len = format(envir, text);
    bool stored = store(target, text, len);
    close(fd);
    return stored ? 0 : -3;
}
