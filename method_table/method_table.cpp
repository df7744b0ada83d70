// The table: one entry per native method.  A floor makes the method's
// steps in plain C (method_table.h), its system calls on the same node
// among them, and nothing else.  An entry's trace is what strace shows of
// `trace_one library.Method`, normalised as method_table.h says;
// the benchmark and both tests take a new entry up by themselves.
#include "method_table.h"
#include "serial_steps.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace method_table {
namespace {

using IntMethod = jint(JNIEnv *, jobject, jint);
using NoArgMethod = jint(JNIEnv *, jobject);
using StringMethod = jint(JNIEnv *, jobject, jstring);
using TwoStringMethod = jint(JNIEnv *, jobject, jstring, jstring);

// The displays' open flags: O_RDWR | O_SYNC as the board numbers O_SYNC.
constexpr int DISPLAY_FLAGS = O_RDWR | 0x1000;

// A node opened, one buffer written, closed: the shape of most methods.
void write_once(const char *node, int flags, const void *data, size_t len)
{
    // The results go unchecked: if open fails, write and close fail on descriptor -1 and the floor
    // simply goes on. Its three system calls are the ones the traces of its callers list.
    int fd = open(node, flags);
    [[maybe_unused]] ssize_t n = write(fd, data, len);
    close(fd);
}

// The text the string methods are given, on both sides.
void hello(Call &c) { c.str[0] = stand_in_string("HELLO"); }

// The bank's names stand here because the steps around a call need them as well as the table:
// GetValue's bridge side has to open and close the bank through the library itself.
constexpr char BANK[] = "/dev/togglebank";
constexpr char BANK_OPEN[] = "Java_com_torvane_togglebank_ToggleBankActivity_Open";
constexpr char BANK_CLOSE[] = "Java_com_torvane_togglebank_ToggleBankActivity_Close";

// For the steps around a call: the call itself goes through c.fn alone.
// Each is looked up once: a step before a timed call does no more than
// the floor's own (a look-up before each call, some 1200 instructions and
// a lock, cost the bridge's Close about half a per cent against its floor).
void bank_open(Call &c)
{
    static NoArgMethod *const open_bank =
        reinterpret_cast<NoArgMethod *>(native("togglebank", BANK_OPEN));
    // The library keeps the descriptor itself: neither Open nor GetValue is handed one, so c.fd
    // plays no part on the bridge's side and the library's own Close has to give the node back.
    open_bank(c.env, c.thiz);
}

void bank_close(Call &c)
{
    static NoArgMethod *const close_bank =
        reinterpret_cast<NoArgMethod *>(native("togglebank", BANK_CLOSE));
    close_bank(c.env, c.thiz);
}

// Overwrites c.fd without looking at it, so a descriptor already held has to be closed first, as
// Open's floor does.
void raw_open_bank(Call &c) { c.fd = open(BANK, O_RDONLY); }
// Counts 0 and negative values as no descriptor, and leaves -1 behind, so a second run makes no
// system call. That lets it be the call itself in Close's floor and a teardown elsewhere.
void raw_close(Call &c)
{
    if (c.fd > 0)
        close(c.fd);
    c.fd = -1;
}

// The LCD's node and commands, and a command block of the right size: on
// a node that knows no command, its content does not matter, but a floor
// sets the fields its method sets.
constexpr char PANEL[] = "/dev/charpanel";
constexpr int PANEL_FLAGS = O_WRONLY | O_NONBLOCK;
// In Linux's ioctl encoding 0x4004BC02 reads as a write with a 4-byte argument size, type 0xBC,
// number 2; the five differ in the last byte alone. The size is part of the number only: the
// argument passed is the address of the 28-byte panel_block.
constexpr unsigned int PANEL_DISPLAY = 0x4004BC02, PANEL_RETURN_HOME = 0x4004BC05,
                       PANEL_CLEAR = 0x4004BC06, PANEL_POS = 0x4004BC07,
                       PANEL_WRITE_BYTE = 0x4004BC08;
// Byte offsets into panel_block, not numbers in a sequence; each has to stay below its 28 bytes.
enum PanelField { DISPLAY = 2, CURSOR = 3, BLINK = 4, POSITION = 9, DATA = 12 };
// Shared by the panel's floors and not cleared between them: it starts as zeros, and a field once
// set stays set for the commands that follow.
uint8_t panel_block[28];

// The node opened, one command given, closed: the LCD's command methods.
void panel_command(unsigned int request)
{
    // The ioctl's result is dropped: on the null device it fails with ENOTTY, and the close has to
    // follow all the same, as the traces show.
    int fd = open(PANEL, PANEL_FLAGS);
    ioctl(fd, request, panel_block);
    close(fd);
}

// Sets one byte and sends the whole block through the overload above, so the fields set by earlier
// commands travel along. IOCtlPos with 40, for example, is byte 9 set to 40 and then PANEL_POS.
void panel_command(unsigned int request, PanelField field, uint8_t value)
{
    panel_block[field] = value;
    panel_command(request);
}

// The compass: its node, its calibration file (every user of the table
// runs in a private /etc), and its commands.
constexpr char COMPASS[] = "/dev/magsense_sensor";
constexpr char CAL_FILE[] = "/etc/compass_cal_data.txt";
// In the same directory as the calibration file, so that rename can replace that file in one step;
// across file systems it would fail.
constexpr char CAL_TEMP[] = "/etc/compass_cal_data.txt.new";
// The two reading commands carry their sizes: 0x800A4D02 has 0x0A, ten bytes for five 16-bit
// words, and 0x80024D03 has two bytes for the heading. The other two carry no size, and the floors
// pass 0 with them.
constexpr unsigned int COMPASS_CALIBRATE = 0x4D00, COMPASS_APPLY_CAL = 0x4D01,
                       COMPASS_GET_CAL = 0x800A4D02, COMPASS_GET_HEADING = 0x80024D03;

// A stored calibration for the heading to hand back; its mode, which the
// heading's fstat shows, whatever the umask.
void put_cal_file(Call &)
{
    // open applies the mode only to a file it creates, and cut by the umask, so fchmod sets it
    // outright. The nine bytes written are the st_size=9 of the heading's trace.
    int fd = open(CAL_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    [[maybe_unused]] ssize_t n = write(fd, "1 2 3 4 5", 9);
    fchmod(fd, 0644);
    close(fd);
}

// An /etc that takes no new file: a tmpfs of its own over the table's,
// read-only around a writable calibration file bind-mounted over its own
// name, as a read-only system partition with the file given to the app.
// Undone in turn, so each setup's teardown leaves /etc as it found it.
void etc_without_new_files(Call &)
{
    // The bind mount gives the file a mount of its own, so the last step turns only /etc's mount
    // read-only and the file stays writable. The file must be made before that step, and its
    // descriptor closed too, since a mount with a writer on it cannot be made read-only. Any
    // failure aborts: without this /etc the bridge would take its other way, through the temporary
    // file.
    int fd = -1;
    if (mount("board", "/etc", "tmpfs", MS_NOSUID, "mode=0755") != 0 ||
        (fd = open(CAL_FILE, O_WRONLY | O_CREAT | O_EXCL, 0644)) < 0 || fchmod(fd, 0644) != 0 ||
        close(fd) != 0 || mount(CAL_FILE, CAL_FILE, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        perror("an /etc that takes no new file");
        abort();
    }
}

void etc_as_before(Call &)
{
    // The file's mount goes first: while it is there, /etc is busy and cannot be unmounted.
    // Afterwards the tmpfs below shows again.
    umount2(CAL_FILE, 0);
    umount2("/etc", 0);
}

// The calibration file's text before each rewrite in place: longer than
// the new words, or shorter than they and their spare blank.
constexpr char LONGER_TEXT[] = "ffffffff ffffffff 0 0 0";
// Nine characters against the ten of "0 0 0 0 0" and a blank, so exactly one blank is appended;
// the 23 of the longer text need none.
constexpr char SHORTER_TEXT[] = "1 2 3 4 5";

template <const char *TEXT> void put_old_text(Call &)
{
    // No O_CREAT: the file has to be there from etc_without_new_files. This runs as prepare and
    // not as setup because a calibration leaves nine characters behind, and the next one must find
    // the old length again.
    int fd = open(CAL_FILE, O_WRONLY | O_TRUNC);
    [[maybe_unused]] ssize_t n = write(fd, TEXT, strlen(TEXT));
    close(fd);
}

// The calibration in place: the temporary file refused, the file itself
// opened and looked at, grown where it is too short, the words and blanks
// over its start, then cut to the words, each step synced.
// The words as the calibration file holds them, each sign-extended.
size_t words_text(const uint16_t (&words)[5], char (&text)[45])
{
    // A negative word takes eight digits: 0x8000 becomes -32768 and prints as ffff8000. Five such
    // words, four blanks and the ending zero make 45 bytes, so the text always fits. The result
    // leaves out the zero: 9 for five zero words.
    return static_cast<size_t>(snprintf(text, sizeof text, "%x %x %x %x %x", int16_t(words[0]),
                                        int16_t(words[1]), int16_t(words[2]), int16_t(words[3]),
                                        int16_t(words[4])));
}

// Takes the old length from TEXT and not from the file, and so relies on put_old_text having run
// just before. Both have to be given the same text in an entry.
template <const char *TEXT> void calibrate_in_place(Call &)
{
    // Static and so zero at first; the null device refuses COMPASS_GET_CAL, which leaves the words
    // at zero and the text at "0 0 0 0 0".
    static uint16_t words[5];
    const size_t old = strlen(TEXT);
    int fd = open(COMPASS, O_RDWR);
    // Expected to fail with EROFS, which is why the descriptor is not kept; the attempt is made
    // because the bridge makes it.
    open(CAL_TEMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    int file = open(CAL_FILE, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    fstat(file, &st);
    ioctl(fd, COMPASS_CALIBRATE, 0ul);
    timespec pause = {0, 200000000};
    nanosleep(&pause, &pause);
    ioctl(fd, COMPASS_GET_CAL, words);
    char text[45];
    const size_t len = words_text(words, text);
    // Blanks over the ending zero and all that follows: from here text is a 45-byte buffer to be
    // written by length, no longer a C string.
    memset(text + len, ' ', sizeof text - len);
    // With old at 9 and len at 9, 9 < 10 holds, so one blank is written at offset 9 and synced,
    // and the file still reads as its five old values. With old at 23 there is nothing to grow.
    if (old < len + 1) {
        [[maybe_unused]] ssize_t n = pwrite(file, text + old, len + 1 - old, off_t(old));
        fsync(file);
    }
    // Covers the larger of the new text with its blank and the old text: 10 bytes for an old
    // length of 9, 23 for 23. The words replace the start and blanks the rest, without changing
    // the file's size. The old text may not be longer than the 45 bytes of the buffer.
    [[maybe_unused]] ssize_t n = pwrite(file, text, old < len + 1 ? len + 1 : old, 0);
    fsync(file);
    // Takes the blanks off, down to 9 bytes here. The sync before it comes first so that the cut
    // cannot reach the disk ahead of the words.
    [[maybe_unused]] int cut = ftruncate(file, off_t(len));
    fsync(file);
    close(file);
    close(fd);
}

// Each entry pairs the bridge's method with a floor making the same system calls in the same
// order, for which the one trace stands. What a call uses up is renewed in prepare, such as the
// open before Close; what can serve many calls is in setup. Fields are named in the order Method
// declares them, as designated initialisers require, and those left out keep their defaults.
const std::vector<Method> table = {
    {
        .library = "corelamp",
        .symbol = "Java_com_torvane_corelamp_CoreLampActivity_LEDControl",
        .node = "/dev/corelamp",
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 5); }},
        .floor = {.call = [](Call &) {
            uint8_t byte = 5;
            write_once("/dev/corelamp", O_WRONLY, &byte, 1);
        }},
        .trace = {
            R"(open("/dev/corelamp", 0x1) = </dev/corelamp>)",
            R"(write(</dev/corelamp>, "\x05", 1) = 1)",
            R"(close(</dev/corelamp>) = 0)",
        },
    },
    {
        .library = "buzzer",
        .symbol = "Java_com_torvane_buzzer_BuzzerActivity_BuzzerControl",
        .node = "/dev/buzzer",
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 0x101); }},
        .floor = {.call = [](Call &) {
            // 0x101 is 257, and only its low byte reaches the node: 0x101 & 0xff is 1. A bridge
            // that wrote more than one byte, or the value's upper part, would differ from the
            // trace.
            uint8_t byte = 1;
            write_once("/dev/buzzer", O_WRONLY, &byte, 1);
        }},
        .trace = {
            R"(open("/dev/buzzer", 0x1) = </dev/buzzer>)",
            R"(write(</dev/buzzer>, "\x01", 1) = 1)",
            R"(close(</dev/buzzer>) = 0)",
        },
    },
    {
        // Called again while it holds the node, Open closes that
        // descriptor first; the floor does the same.
        .library = "togglebank",
        .symbol = BANK_OPEN,
        .node = BANK,
        .device = Device::zero,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); },
                   .teardown = bank_close},
        .floor = {.call = [](Call &c) {
            // Closed before the open, not after, so that only one descriptor is held at a time. On
            // a first call there is none and the open stands alone, which is the trace below.
            if (c.fd > 0)
                close(c.fd);
            raw_open_bank(c);
        }, .teardown = raw_close},
        .trace = {
            R"(open("/dev/togglebank", 0) = </dev/togglebank>)",
        },
    },
    {
        .library = "togglebank",
        .symbol = "Java_com_torvane_togglebank_ToggleBankActivity_GetValue",
        .node = BANK,
        .device = Device::zero,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); },
                   .setup = bank_open, .teardown = bank_close},
        .floor = {.call = [](Call &c) {
            int32_t value;
            [[maybe_unused]] ssize_t n = read(c.fd, &value, sizeof value);
        }, .setup = raw_open_bank, .teardown = raw_close},
        .trace = {
            R"(read(</dev/togglebank>, "\x00\x00\x00\x00", 4) = 4)",
        },
    },
    {
        .library = "togglebank",
        .symbol = BANK_CLOSE,
        .node = BANK,
        .device = Device::zero,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); },
                   .prepare = bank_open},
        .floor = {.call = raw_close, .prepare = raw_open_bank},
        .trace = {
            R"(close(</dev/togglebank>) = 0)",
        },
    },
    {
        .library = "digitrow",
        .symbol = "Java_com_torvane_segment_SegmentActivity_SegmentControl",
        .node = "/dev/segment",
        .device = Device::null,
        .without_node = WithoutNode::ends_process,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 258); }},
        .floor = {.call = [](Call &) {
            // 258 is 0x102, so on a little-endian machine the four bytes are 02 01 00 00, as the
            // trace has them. All of the int is written here, unlike the one byte of the lamp and
            // the buzzer.
            int32_t value = 258;
            write_once("/dev/segment", DISPLAY_FLAGS, &value, sizeof value);
        }},
        .trace = {
            R"(open("/dev/segment", 0x1002) = </dev/segment>)",
            R"(write(</dev/segment>, "\x02\x01\x00\x00", 4) = 4)",
            R"(close(</dev/segment>) = 0)",
        },
    },
    {
        // The null device knows no command: the driver's refusal is passed
        // over, as it would be on the board.
        .library = "digitrow",
        .symbol = "Java_com_torvane_segment_SegmentActivity_SegmentIOControl",
        .node = "/dev/segment",
        .device = Device::null,
        .without_node = WithoutNode::ends_process,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 3); }},
        .floor = {.call = [](Call &) {
            // The method's argument 3 becomes the request number itself, with 0 as the request's
            // argument, given as a long because ioctl is variadic and the kernel takes a word of
            // that width.
            int fd = open("/dev/segment", DISPLAY_FLAGS);
            ioctl(fd, 3u, 0ul);
            close(fd);
        }},
        .trace = {
            R"(open("/dev/segment", 0x1002) = </dev/segment>)",
            R"(ioctl(</dev/segment>, 0x3, 0) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/segment>) = 0)",
        },
    },
    {
        .library = "boarddigit",
        .symbol = "Java_com_torvane_boarddigit_BoardDigitActivity_SegmentControl",
        .node = "/dev/boarddigit",
        .device = Device::null,
        .without_node = WithoutNode::ends_process,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, -1); }},
        .floor = {.call = [](Call &) {
            int32_t value = -1;
            write_once("/dev/boarddigit", DISPLAY_FLAGS, &value, sizeof value);
        }},
        .trace = {
            R"(open("/dev/boarddigit", 0x1002) = </dev/boarddigit>)",
            R"(write(</dev/boarddigit>, "\xff\xff\xff\xff", 4) = 4)",
            R"(close(</dev/boarddigit>) = 0)",
        },
    },
    {
        .library = "pixelgrid",
        .symbol = "Java_com_torvane_pixelgrid_PixelGridActivity_PixelGridControl",
        .node = "/dev/pixelgrid",
        .device = Device::null,
        .without_node = WithoutNode::ends_process,
        .bridge = {.call = [](Call &c) { c.native<StringMethod>()(c.env, c.thiz, c.str[0]); },
                   .setup = hello},
        .floor = {.call = [](Call &c) {
            const char *text = c.env->GetStringUTFChars(c.str[0], nullptr);
            write_once("/dev/pixelgrid", DISPLAY_FLAGS, text, strlen(text));
            c.env->ReleaseStringUTFChars(c.str[0], text);
        }, .setup = hello},
        .trace = {
            R"(open("/dev/pixelgrid", 0x1002) = </dev/pixelgrid>)",
            R"(write(</dev/pixelgrid>, "HELLO", 5) = 5)",
            R"(close(</dev/pixelgrid>) = 0)",
        },
    },
    {
        .library = "proximity",
        .symbol = "Java_com_torvane_proximity_ProximityActivity_getProximityValue",
        .node = "/dev/proximity",
        .device = Device::zero,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); }},
        .floor = {.call = [](Call &c) {
            int fd = open("/dev/proximity", O_RDONLY);
            int32_t sample[11];
            // Each sample takes a read of its own, since the trace has eleven reads of 4 bytes; a
            // single read of all 44 bytes would be cheaper than what the method does.
            for (int32_t &s : sample) {
                [[maybe_unused]] ssize_t n = read(fd, &s, sizeof s);
            }
            close(fd);
            // A bubble sort from the top: each pass carries the smallest sample left down to index
            // settled, so after the first pass sample[0] is final. Ten passes settle ten places,
            // and the eleventh then holds the largest.
            for (int settled = 0; settled < 10; settled++)
                for (int i = 10; i > settled; i--)
                    if (sample[i] < sample[i - 1]) {
                        int32_t lower = sample[i];
                        sample[i] = sample[i - 1];
                        sample[i - 1] = lower;
                    }
            // The mean of the three middle samples of eleven sorted ones, indexes 4 to 6: samples
            // 1 to 11 in any order give (5 + 6 + 7) / 3 = 6, and a stray high or low one has
            // little say. The sum is 64 bits wide, as three large ints would overflow 32. Storing
            // it in the call gives the sort a result that is used.
            c.kept = static_cast<int>((int64_t{sample[4]} + sample[5] + sample[6]) / 3);
        }},
        .trace = {
            R"(open("/dev/proximity", 0) = </dev/proximity>)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(read(</dev/proximity>, "\x00\x00\x00\x00", 4) = 4)",
            R"(close(</dev/proximity>) = 0)",
        },
    },
    // ---- the serial line, on the near end of a pty pair
    {
        .library = "SerialLine",
        .symbol = serial::OPEN,
        .node = nullptr,
        .device = Device::pty,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) {
            // The descriptor goes into c.fd, where the steps after the call can find it; dropped,
            // it would stay open after each call.
            c.fd = c.native<serial::OpenMethod>()(c.env, c.thiz, c.str[0], c.str[1], 0, 0);
        }, .setup = serial::port_strings, .settle = serial::close_port,
           .teardown = serial::close_pair},
        .floor = {.call = serial::open_floor, .setup = serial::port_strings,
                  .settle = serial::close_port, .teardown = serial::close_pair},
        .trace = {
            R"(open("/dev/pts/N", 0x102) = </dev/pts/N>)",
            R"(ioctl(</dev/pts/N>, 0x540b, 0) = 0)",
            // strace's view of the record under -X raw: odd, but the same
            // every time, and the local flags word whole.
            R"(ioctl(</dev/pts/N>, 0x5402, {c_iflag=0x104, c_oflag=0|0|0|0|0|0|, )"
            R"(c_cflag=0x1002|0x30|0x880, c_lflag=0xfffeffe4, ...}) = 0)",
        },
    },
    {
        .library = "SerialLine",
        .symbol = "Java_com_SerialLine_SerialLine_close",
        .node = nullptr,
        .device = Device::pty,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<serial::FdMethod>()(c.env, c.thiz, c.fd); },
                   .prepare = serial::bridge_port, .settle = serial::forget_port,
                   .teardown = serial::close_pair},
        .floor = {.call = [](Call &c) { close(c.fd); }, .prepare = serial::raw_port,
                  .settle = serial::forget_port, .teardown = serial::close_pair},
        .trace = {
            R"(close(</dev/pts/N>) = 0)",
        },
    },
    {
        .library = "SerialLine",
        .symbol = "Java_com_SerialLine_SerialLine_write",
        .node = nullptr,
        .device = Device::pty,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) {
            c.native<serial::WriteMethod>()(c.env, c.thiz, c.fd, c.str[1], serial::BLOCK);
        }, .setup = [](Call &c) {
            serial::bridge_port(c);
            // Set after bridge_port, because str[1] is also the slot whose string the open is
            // given as its second.
            c.str[1] = stand_in_string(SERIAL_BLOCK);
        }, .settle = serial::far_end_takes, .teardown = serial::close_pair},
        .floor = {.call = [](Call &c) {
            const char *text = c.env->GetStringUTFChars(c.str[1], nullptr);
            // The length is taken first and the smaller of it and BLOCK written, so that a count
            // beyond the text does not read past its end. The smaller is 256 here, as in the
            // trace.
            size_t length = strlen(text);
            [[maybe_unused]] ssize_t n =
                write(c.fd, text, length < serial::BLOCK ? length : serial::BLOCK);
            c.env->ReleaseStringUTFChars(c.str[1], text);
        }, .setup = [](Call &c) {
            serial::raw_port(c);
            c.str[1] = stand_in_string(SERIAL_BLOCK);
        }, .settle = serial::far_end_takes, .teardown = serial::close_pair},
        .trace = {
            R"(write(</dev/pts/N>, ")" SERIAL_BLOCK R"(", 256) = 256)",
        },
    },
    {
        .library = "SerialLine",
        .symbol = "Java_com_SerialLine_SerialLine_read",
        .node = nullptr,
        .device = Device::pty,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) {
            // The count comes from the call and not from BLOCK, since this entry has several: 16,
            // 256 and 2999 in its counts. The trace stands for 256.
            c.native<serial::ReadMethod>()(c.env, c.thiz, c.fd, serial::count_of(c));
        }, .setup = serial::bridge_port, .prepare = serial::far_end_has_sent,
           .teardown = serial::close_pair},
        .floor = {.call = serial::read_floor, .setup = serial::raw_port,
                  .prepare = serial::far_end_has_sent, .teardown = serial::close_pair},
        .raw = {.call = serial::read_raw, .setup = serial::raw_port,
                .prepare = serial::far_end_has_sent, .teardown = serial::close_pair},
        .trace = {
            R"(read(</dev/pts/N>, ")" SERIAL_BLOCK R"(", 256) = 256)",
        },
        .counts = {16, 256, 2999},
    },
    {
        .library = "SerialLine",
        .symbol = "Java_com_SerialLine_SerialLine_writebin",
        .node = nullptr,
        .device = Device::pty,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) {
            // BLOCK counts the elements of c.chars, and the trace shows as many bytes on the line:
            // one byte for each 16-bit char.
            c.native<serial::BinMethod>()(c.env, c.thiz, c.fd, c.chars, serial::BLOCK);
        }, .setup = serial::bridge_port_with_chars, .settle = serial::far_end_takes,
           .teardown = serial::close_pair},
        .floor = {.call = serial::writebin_floor, .setup = serial::raw_port_with_chars,
                  .settle = serial::far_end_takes, .teardown = serial::close_pair},
        .raw = {.call = serial::raw_write, .setup = serial::raw_port,
                .settle = serial::far_end_takes, .teardown = serial::close_pair},
        .trace = {
            R"(write(</dev/pts/N>, ")" SERIAL_BLOCK R"(", 256) = 256)",
        },
        .bulk = {
            .block = serial::BLOCK,
            .bridge = {.call = [](Call &c) {
                // In the single call far_end_takes is the settle step; in bulk it belongs to the
                // call. Nothing else would empty the pty between blocks, and its buffer is finite,
                // so the writes would block in the end.
                c.native<serial::BinMethod>()(c.env, c.thiz, c.fd, c.chars, serial::BLOCK);
                serial::far_end_takes(c);
            }, .setup = serial::bridge_port_with_chars, .teardown = serial::close_pair},
            .floor = {.call = [](Call &c) {
                serial::writebin_floor(c);
                serial::far_end_takes(c);
            }, .setup = serial::raw_port_with_chars, .teardown = serial::close_pair},
        },
    },
    {
        .library = "SerialLine",
        .symbol = "Java_com_SerialLine_SerialLine_readbin",
        .node = nullptr,
        .device = Device::pty,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) {
            c.native<serial::BinMethod>()(c.env, c.thiz, c.fd, c.chars, serial::BLOCK);
        }, .setup = serial::bridge_port_with_chars, .prepare = serial::far_end_has_sent,
           .teardown = serial::close_pair},
        .floor = {.call = serial::readbin_floor, .setup = serial::raw_port_with_chars,
                  .prepare = serial::far_end_has_sent, .teardown = serial::close_pair},
        .raw = {.call = [](Call &c) { serial::raw_read(c, serial::BLOCK); },
                .setup = serial::raw_port, .prepare = serial::far_end_has_sent,
                .teardown = serial::close_pair},
        .trace = {
            R"(read(</dev/pts/N>, ")" SERIAL_BLOCK R"(", 256) = 256)",
        },
        .bulk = {
            .block = serial::BLOCK,
            .bridge = {.call = [](Call &c) {
                // The far end sends before the near end reads, or the read would find nothing
                // there. Sending is inside the call since each block read has to be supplied anew.
                // Bridge and floor differ only in the function handed to near_end_takes.
                serial::far_end_sends(c);
                serial::near_end_takes(c, serial::bridge_readbin);
            }, .setup = serial::bridge_port_with_chars, .teardown = serial::close_pair},
            .floor = {.call = [](Call &c) {
                serial::far_end_sends(c);
                serial::near_end_takes(c, serial::readbin_floor_of);
            }, .setup = serial::raw_port_with_chars, .teardown = serial::close_pair},
        },
    },
    {
        // Nothing is waiting: every call is the 5 ms wait.
        .library = "SerialLine",
        .symbol = "Java_com_SerialLine_SerialLine_isInput",
        .node = nullptr,
        .device = Device::pty,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<serial::FdMethod>()(c.env, c.thiz, c.fd); },
                   .setup = serial::bridge_port, .teardown = serial::close_pair},
        .floor = {.call = [](Call &c) {
            // select overwrites the set and, on Linux, the time left, so both are built anew for
            // each call; kept from one call to the next they would be an empty set and no wait.
            fd_set waiting;
            FD_ZERO(&waiting);
            FD_SET(c.fd, &waiting);
            timeval wait = {0, 5000};
            // The first argument is the highest descriptor plus one: with the port at 4 it is 5.
            // No descriptor is ready, so the call lasts the whole 5000 microseconds, which
            // pause_us repeats.
            select(c.fd + 1, &waiting, nullptr, nullptr, &wait);
        }, .setup = serial::raw_port, .teardown = serial::close_pair},
        .trace = {
            // The count is the port's descriptor plus one: trace_one numbers
            // its descriptors from 3, the far end first.
            R"(pselect6(5, [</dev/pts/N>], NULL, NULL, {tv_sec=0, tv_nsec=5000000}, NULL) )"
            R"(= 0 (Timeout))",
        },
        .pause_us = 5000,
    },
    {
        // The null device knows no LCD command: each ioctl is refused and
        // passed over, the text written all the same.
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_CharPanelOut",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) {
            c.native<TwoStringMethod>()(c.env, c.thiz, c.str[0], c.str[1]);
        }, .setup = [](Call &c) {
            c.str[0] = stand_in_string("HELLO");
            c.str[1] = stand_in_string("WORLD");
        }},
        .floor = {.call = [](Call &c) {
            int fd = open(PANEL, PANEL_FLAGS);
            const char *first = c.env->GetStringUTFChars(c.str[0], nullptr);
            const char *second = c.env->GetStringUTFChars(c.str[1], nullptr);
            // The first string goes out at position 0 and the second at 40, each by a position
            // command and then a write on the same descriptor. The trace shows the block as ADDR,
            // so a wrong position would not be seen there.
            panel_block[POSITION] = 0;
            ioctl(fd, PANEL_POS, panel_block);
            [[maybe_unused]] ssize_t n = write(fd, first, strlen(first));
            panel_block[POSITION] = 40;
            ioctl(fd, PANEL_POS, panel_block);
            n = write(fd, second, strlen(second));
            close(fd);
            c.env->ReleaseStringUTFChars(c.str[0], first);
            c.env->ReleaseStringUTFChars(c.str[1], second);
        }, .setup = [](Call &c) {
            // The floor's setup repeats the bridge's: bind() gives each side a Call of its own, so
            // strings set in one are not seen by the other.
            c.str[0] = stand_in_string("HELLO");
            c.str[1] = stand_in_string("WORLD");
        }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc07, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(write(</dev/charpanel>, "HELLO", 5) = 5)",
            R"(ioctl(</dev/charpanel>, 0x4004bc07, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(write(</dev/charpanel>, "WORLD", 5) = 5)",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_IOCtlBlink",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 1); }},
        .floor = {.call = [](Call &) { panel_command(PANEL_DISPLAY, BLINK, 1); }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc02, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_IOCtlCursor",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 1); }},
        .floor = {.call = [](Call &) { panel_command(PANEL_DISPLAY, CURSOR, 1); }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc02, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_IOCtlDisplay",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 1); }},
        .floor = {.call = [](Call &) { panel_command(PANEL_DISPLAY, DISPLAY, 1); }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc02, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_IOCtlReturnHome",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); }},
        .floor = {.call = [](Call &) { panel_command(PANEL_RETURN_HOME); }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc05, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_IOCtlClear",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); }},
        .floor = {.call = [](Call &) { panel_command(PANEL_CLEAR); }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc06, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_IOCtlPos",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<IntMethod>()(c.env, c.thiz, 40); }},
        .floor = {.call = [](Call &) { panel_command(PANEL_POS, POSITION, 40); }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc07, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        // The position first, then one command per character.
        .library = "charpanel",
        .symbol = "Java_com_torvane_charpanel_CharPanelActivity_IOCtlWriteByte",
        .node = PANEL,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<StringMethod>()(c.env, c.thiz, c.str[0]); },
                   .setup = [](Call &c) { c.str[0] = stand_in_string("HI"); }},
        .floor = {.call = [](Call &c) {
            const char *text = c.env->GetStringUTFChars(c.str[0], nullptr);
            int fd = open(PANEL, PANEL_FLAGS);
            // The block goes as it stands, with the position it last held: this floor touches only
            // the data byte.
            ioctl(fd, PANEL_POS, panel_block);
            // HI gives two commands, with 0x48 and 0x49 in byte 12; an empty string would give the
            // position command alone.
            for (const char *p = text; *p; p++) {
                panel_block[DATA] = static_cast<uint8_t>(*p);
                ioctl(fd, PANEL_WRITE_BYTE, panel_block);
            }
            close(fd);
            c.env->ReleaseStringUTFChars(c.str[0], text);
        }, .setup = [](Call &c) { c.str[0] = stand_in_string("HI"); }},
        .trace = {
            R"(open("/dev/charpanel", 0x801) = </dev/charpanel>)",
            R"(ioctl(</dev/charpanel>, 0x4004bc07, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(ioctl(</dev/charpanel>, 0x4004bc08, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(ioctl(</dev/charpanel>, 0x4004bc08, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</dev/charpanel>) = 0)",
        },
    },
    {
        // A stored calibration, opened without waiting and found to be a
        // file, handed to the sensor, then the heading.  The null device
        // refuses both commands; the bridge does not look, and its zeroed
        // heading gives 0.
        .library = "magsense",
        .symbol = "Java_com_torvane_magsense_MagsenseActivity_MagsenseControl",
        .node = COMPASS,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); },
                   .setup = put_cal_file},
        .floor = {.call = [](Call &c) {
            int fd = open(COMPASS, O_RDWR);
            int file = open(CAL_FILE, O_RDONLY | O_NONBLOCK);
            struct stat st;
            // The result is not looked at: the floor knows its file, and makes the call because
            // the method does.
            fstat(file, &st);
            char text[65], rest[64];
            ssize_t n = read(file, text, 64);
            // A failed or empty read gives an empty text, from which strtoul makes five zeros. The
            // buffer has one byte more than the 64 asked for, so the zero fits after a full read
            // too.
            text[n > 0 ? n : 0] = 0;
            n = read(file, rest, sizeof rest);
            uint16_t record[5];
            char *p = text;
            // strtoul skips the blank before each number and moves p behind it: "1 2 3 4 5" gives
            // 1 to 5, and a text that ends early gives 0 for the rest. The cast undoes the sign
            // extension of words_text(): ffff8000 becomes 0x8000 again.
            for (uint16_t &word : record)
                word = static_cast<uint16_t>(strtoul(p, &p, 16));
            // The ten bytes go to the sensor before COMPASS_APPLY_CAL, which carries no data of
            // its own. On a little-endian machine the words 1 to 5 are the bytes 01 00 to 05 00 of
            // the trace.
            n = write(fd, record, sizeof record);
            ioctl(fd, COMPASS_APPLY_CAL, 0ul);
            close(file);
            // Zero before the command, since a refused one fills nothing in; uninitialised, c.kept
            // would take a chance value.
            int32_t heading = 0;
            ioctl(fd, COMPASS_GET_HEADING, &heading);
            timespec pause = {0, 100000000};
            nanosleep(&pause, &pause);
            close(fd);
            c.kept = heading;
        }, .setup = put_cal_file},
        .trace = {
            R"(open("/dev/magsense_sensor", 0x2) = </dev/magsense_sensor>)",
            R"(open("/etc/compass_cal_data.txt", 0x800) = </etc/compass_cal_data.txt>)",
            R"(newfstatat(</etc/compass_cal_data.txt>, "", {st_mode=0100644, st_size=9, ...}, 0x1000) = 0)",
            R"(read(</etc/compass_cal_data.txt>, "1 2 3 4 5", 64) = 9)",
            R"(read(</etc/compass_cal_data.txt>, "", 64) = 0)",
            R"(write(</dev/magsense_sensor>, "\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00", 10) = 10)",
            R"(ioctl(</dev/magsense_sensor>, 0x4d01, 0) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(close(</etc/compass_cal_data.txt>) = 0)",
            R"(ioctl(</dev/magsense_sensor>, 0x80024d03, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(clock_nanosleep(0, 0, {tv_sec=0, tv_nsec=100000000}, ADDR) = 0)",
            R"(close(</dev/magsense_sensor>) = 0)",
        },
        .pause_us = 100000,
    },
    {
        // The whole calibration: the refused commands leave envir as it
        // was (zeros), which is stored through a temporary file, created
        // afresh, synced and renamed over the calibration file, and the
        // directory synced so that the rename outlives a power cut.
        .library = "magsense",
        .symbol = "Java_com_torvane_magsense_MagsenseActivity_MagsenseCal",
        .node = COMPASS,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); }},
        .floor = {.call = [](Call &) {
            static uint16_t words[5];
            int fd = open(COMPASS, O_RDWR);
            // O_EXCL demands that the name be free, which the rename below sees to for the next
            // run. With O_NOFOLLOW, O_CREAT and O_WRONLY it makes the 0x200c1 of the trace.
            int file = open(CAL_TEMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
            ioctl(fd, COMPASS_CALIBRATE, 0ul);
            timespec pause = {0, 200000000};
            nanosleep(&pause, &pause);
            ioctl(fd, COMPASS_GET_CAL, words);
            char text[45];
            // words_text fills text before write is entered, as a call's arguments are worked out
            // first, and gives the length: nine bytes, without the ending zero.
            [[maybe_unused]] ssize_t n = write(file, text, words_text(words, text));
            // Synced before the rename: the other way round, a power cut could leave the
            // calibration's name on a file whose text never reached the disk.
            fsync(file);
            close(file);
            // Replaces the old file in one step, so a reader finds either the old text or the new,
            // and frees the temporary name again.
            rename(CAL_TEMP, CAL_FILE);
            int dir = open("/etc", O_RDONLY | O_DIRECTORY);
            fsync(dir);
            close(dir);
            close(fd);
        }},
        .trace = {
            R"(open("/dev/magsense_sensor", 0x2) = </dev/magsense_sensor>)",
            R"(open("/etc/compass_cal_data.txt.new", 0x200c1, 0666) = </etc/compass_cal_data.txt.new>)",
            R"(ioctl(</dev/magsense_sensor>, 0x4d00, 0) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(clock_nanosleep(0, 0, {tv_sec=0, tv_nsec=200000000}, ADDR) = 0)",
            R"(ioctl(</dev/magsense_sensor>, 0x800a4d02, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(write(</etc/compass_cal_data.txt.new>, "0 0 0 0 0", 9) = 9)",
            R"(fsync(</etc/compass_cal_data.txt.new>) = 0)",
            R"(close(</etc/compass_cal_data.txt.new>) = 0)",
            R"(rename("/etc/compass_cal_data.txt.new", "/etc/compass_cal_data.txt") = 0)",
            R"(open("/etc", 0x10000) = </etc>)",
            R"(fsync(</etc>) = 0)",
            R"(close(</etc>) = 0)",
            R"(close(</dev/magsense_sensor>) = 0)",
        },
        .pause_us = 200000,
    },
    {
        // Where /etc takes no new file: the calibration file rewritten in
        // place, the words and the blanks over the old text's tail synced
        // before the cut, so that a power cut leaves five values.
        .library = "magsense",
        .symbol = "Java_com_torvane_magsense_MagsenseActivity_MagsenseCal",
        .variant = "in_place",
        .node = COMPASS,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); },
                   .setup = etc_without_new_files, .prepare = put_old_text<LONGER_TEXT>,
                   .teardown = etc_as_before},
        .floor = {.call = calibrate_in_place<LONGER_TEXT>, .setup = etc_without_new_files,
                  .prepare = put_old_text<LONGER_TEXT>, .teardown = etc_as_before},
        .trace = {
            R"(open("/dev/magsense_sensor", 0x2) = </dev/magsense_sensor>)",
            R"(open("/etc/compass_cal_data.txt.new", 0x200c1, 0666) = -1 EROFS (Read-only file system))",
            R"(open("/etc/compass_cal_data.txt", 0x20801) = </etc/compass_cal_data.txt>)",
            R"(newfstatat(</etc/compass_cal_data.txt>, "", {st_mode=0100644, st_size=23, ...}, 0x1000) = 0)",
            R"(ioctl(</dev/magsense_sensor>, 0x4d00, 0) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(clock_nanosleep(0, 0, {tv_sec=0, tv_nsec=200000000}, ADDR) = 0)",
            R"(ioctl(</dev/magsense_sensor>, 0x800a4d02, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(pwrite64(</etc/compass_cal_data.txt>, "0 0 0 0 0              ", 23, 0) = 23)",
            R"(fsync(</etc/compass_cal_data.txt>) = 0)",
            R"(ftruncate(</etc/compass_cal_data.txt>, 9) = 0)",
            R"(fsync(</etc/compass_cal_data.txt>) = 0)",
            R"(close(</etc/compass_cal_data.txt>) = 0)",
            R"(close(</dev/magsense_sensor>) = 0)",
        },
        .pause_us = 200000,
    },
    {
        // The same from a text shorter than the new one and its spare
        // blank: the file grows by blanks first, synced, so that the
        // words' write never changes its size.
        .library = "magsense",
        .symbol = "Java_com_torvane_magsense_MagsenseActivity_MagsenseCal",
        .variant = "in_place_growing",
        .node = COMPASS,
        .device = Device::null,
        .without_node = WithoutNode::returns,
        .bridge = {.call = [](Call &c) { c.native<NoArgMethod>()(c.env, c.thiz); },
                   .setup = etc_without_new_files, .prepare = put_old_text<SHORTER_TEXT>,
                   .teardown = etc_as_before},
        .floor = {.call = calibrate_in_place<SHORTER_TEXT>, .setup = etc_without_new_files,
                  .prepare = put_old_text<SHORTER_TEXT>, .teardown = etc_as_before},
        .trace = {
            R"(open("/dev/magsense_sensor", 0x2) = </dev/magsense_sensor>)",
            R"(open("/etc/compass_cal_data.txt.new", 0x200c1, 0666) = -1 EROFS (Read-only file system))",
            R"(open("/etc/compass_cal_data.txt", 0x20801) = </etc/compass_cal_data.txt>)",
            R"(newfstatat(</etc/compass_cal_data.txt>, "", {st_mode=0100644, st_size=9, ...}, 0x1000) = 0)",
            R"(ioctl(</dev/magsense_sensor>, 0x4d00, 0) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(clock_nanosleep(0, 0, {tv_sec=0, tv_nsec=200000000}, ADDR) = 0)",
            R"(ioctl(</dev/magsense_sensor>, 0x800a4d02, ADDR) = -1 ENOTTY (Inappropriate ioctl for device))",
            R"(pwrite64(</etc/compass_cal_data.txt>, " ", 1, 9) = 1)",
            R"(fsync(</etc/compass_cal_data.txt>) = 0)",
            R"(pwrite64(</etc/compass_cal_data.txt>, "0 0 0 0 0 ", 10, 0) = 10)",
            R"(fsync(</etc/compass_cal_data.txt>) = 0)",
            R"(ftruncate(</etc/compass_cal_data.txt>, 9) = 0)",
            R"(fsync(</etc/compass_cal_data.txt>) = 0)",
            R"(close(</etc/compass_cal_data.txt>) = 0)",
            R"(close(</dev/magsense_sensor>) = 0)",
        },
        .pause_us = 200000,
    },
};

} // namespace

// The table is filled by a run-time initialiser, so all() is to be used from main on and not from
// another file's static initialisers, whose order against this one is not fixed. The vector is
// const, so references to its entries and the pointers find() gives stay good while the program
// runs.
const std::vector<Method> &all() { return table; }

} // namespace method_table
