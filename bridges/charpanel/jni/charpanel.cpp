// libcharpanel: the character LCD through "/dev/charpanel", for
// com.torvane.charpanel.CharPanelActivity.  The command block strcommand
// outlives calls: every command carries all of it, so a field one method
// sets travels with every later command.  It is unguarded: the activity
// calls from one thread at a time.  Descriptors never outlive a call.
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bridge.h"

namespace {

constexpr char DEVICE[] = "/dev/charpanel";
constexpr int OPEN_FLAGS = O_WRONLY | O_NONBLOCK;
static_assert(OPEN_FLAGS == 0x801, "the board's O_WRONLY | O_NONBLOCK");

// _IOW(0xBC, nr, 4): the size field says 4, yet the driver is handed the
// whole block.  Used exactly as they are.
constexpr unsigned int IOCTL_DISPLAY = 0x4004BC02;
constexpr unsigned int IOCTL_RETURN_HOME = 0x4004BC05;
constexpr unsigned int IOCTL_CLEAR = 0x4004BC06;
constexpr unsigned int IOCTL_POS = 0x4004BC07;
constexpr unsigned int IOCTL_WRITE_BYTE = 0x4004BC08;

// The LCD command block, byte for byte what the driver receives.
struct CommandBlock {
    unsigned char preset0, preset1;
    unsigned char display, cursor, blink;   // 0 or 1
    unsigned char preset5, preset6, preset7, preset8;
    unsigned char position;
    unsigned char preset10, preset11;
    unsigned char data;                     // the last character written
    unsigned char tail[15];                 // always zero
};
static_assert(sizeof(CommandBlock) == 28, "the driver reads 28 bytes");
static_assert(offsetof(CommandBlock, display) == 2, "display at 2");
static_assert(offsetof(CommandBlock, cursor) == 3, "cursor at 3");
static_assert(offsetof(CommandBlock, blink) == 4, "blink at 4");
static_assert(offsetof(CommandBlock, preset8) == 8, "preset8 at 8");
static_assert(offsetof(CommandBlock, position) == 9, "position at 9");
static_assert(offsetof(CommandBlock, preset11) == 11, "preset11 at 11");
static_assert(offsetof(CommandBlock, data) == 12, "data at 12");
static_assert(offsetof(CommandBlock, tail) == 13, "tail from 13");

// All zero from load until the defaults are loaded, once per process.
CommandBlock strcommand;
int initialized;

constexpr unsigned char LINE_1 = 0;
constexpr unsigned char LINE_2 = 40;

// A character is one unsigned byte of the block.
constexpr unsigned char byte_of(char c) { return static_cast<unsigned char>(c); }
constexpr unsigned char flag(jint on) { return on != 0 ? 1 : 0; }

// The library's own calls stay inside it: another library's exported
// `initialize` must not stand in for this one.
void load_defaults()
{
    if (initialized)
        return;
    // Bytes 0 to 11; data and the tail keep what they hold.
    strcommand.preset0 = 0;
    strcommand.preset1 = 0;
    strcommand.display = 1;
    strcommand.cursor = 0;
    strcommand.blink = 0;
    strcommand.preset5 = 0;
    strcommand.preset6 = 1;
    strcommand.preset7 = 1;
    strcommand.preset8 = 0;
    strcommand.position = 10;
    strcommand.preset10 = 1;
    strcommand.preset11 = 16;
    initialized = 1;
}

int issue(int fd, unsigned int command) { return ioctl(fd, command, &strcommand); }

int send(unsigned int command, const char *text)
{
    // Without text a write-byte command has nothing to send.
    if (command == IOCTL_WRITE_BYTE && !text)
        return -EINVAL;

    int fd = open(DEVICE, OPEN_FLAGS);
    if (fd < 0)
        return bridge::negated_errno();

    int result;
    if (command == IOCTL_WRITE_BYTE) {
        // Only the last character's answer is the result; with no
        // character at all, the position command's answer stands.
        result = issue(fd, IOCTL_POS);
        for (const char *c = text; *c != '\0'; c++) {
            strcommand.data = byte_of(*c);
            result = issue(fd, IOCTL_WRITE_BYTE);
        }
    } else {
        result = issue(fd, command);
    }
    close(fd);
    return result;
}

} // namespace

extern "C" JNIEXPORT void initialize() { load_defaults(); }

extern "C" JNIEXPORT int CharPanelIoctol(unsigned int command, const char *text)
{
    return send(command, text);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_CharPanelOut(JNIEnv *env, jobject,
                                                          jstring first,
                                                          jstring second)
{
    int fd = open(DEVICE, OPEN_FLAGS);
    if (fd < 0)
        return bridge::negated_errno();
    load_defaults();

    // Both lines or neither.  No string is asked for while the VM has an
    // exception pending; that exception is the caller's.
    bridge::Utf8Chars line1(env, first);
    if (!line1.chars()) {
        close(fd);
        return -EINVAL;
    }
    bridge::Utf8Chars line2(env, second);
    if (!line2.chars()) {
        close(fd);
        return -EINVAL;
    }

    // Each line whole, in one write: nothing cut, padded or measured.
    // Only the second line's write is the result.
    strcommand.position = LINE_1;
    issue(fd, IOCTL_POS);
    ssize_t unused = write(fd, line1.chars(), strlen(line1.chars()));
    (void)unused;
    strcommand.position = LINE_2;
    issue(fd, IOCTL_POS);
    ssize_t written = write(fd, line2.chars(), strlen(line2.chars()));
    close(fd);
    return static_cast<jint>(written); // the strings are released on the way out
}

// The six command methods: a field set (or none), then one command.  The
// field is set before the node is opened, so it travels with the next
// command that gets through.
extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_IOCtlBlink(JNIEnv *, jobject, jint on)
{
    load_defaults();
    strcommand.blink = flag(on);
    return send(IOCTL_DISPLAY, nullptr);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_IOCtlCursor(JNIEnv *, jobject, jint on)
{
    load_defaults();
    strcommand.cursor = flag(on);
    return send(IOCTL_DISPLAY, nullptr);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_IOCtlDisplay(JNIEnv *, jobject, jint on)
{
    load_defaults();
    strcommand.display = flag(on);
    return send(IOCTL_DISPLAY, nullptr);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_IOCtlReturnHome(JNIEnv *, jobject)
{
    load_defaults();
    return send(IOCTL_RETURN_HOME, nullptr);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_IOCtlClear(JNIEnv *, jobject)
{
    load_defaults();
    return send(IOCTL_CLEAR, nullptr);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_IOCtlPos(JNIEnv *, jobject, jint position)
{
    load_defaults();
    strcommand.position = static_cast<unsigned char>(position & 0xFF);
    return send(IOCTL_POS, nullptr);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_charpanel_CharPanelActivity_IOCtlWriteByte(JNIEnv *env, jobject,
                                                            jstring text)
{
    bridge::Utf8Chars chars(env, text);
    // No characters, nothing to send; the VM's exception is the caller's.
    if (!chars.chars())
        return -EINVAL;
    load_defaults();
    return send(IOCTL_WRITE_BYTE, chars.chars());
}
