// What every bridge library shares: the JNI string guard and the errno
// result.  Header-only, so no library calls another at run time.
#ifndef BRIDGE_H
#define BRIDGE_H

#include <errno.h>
#include <jni.h>

namespace bridge {

// Minus the errno that a failed call left.
inline int negated_errno() { return -errno; }

// O_SYNC as the board's Linux 2.6.32 numbers it.  Later headers give
// O_SYNC an extra bit that kernel does not know; the displays open their
// nodes with O_RDWR | O_SYNC, 0x1002 exactly.
constexpr int BOARD_O_SYNC = 0x1000;

// The modified UTF-8 characters of a Java string, released on every path.
// chars() is null when the VM could not supply them; an exception is then
// pending and belongs to the caller.
class Utf8Chars {
public:
    Utf8Chars(JNIEnv *env, jstring str)
        : env_(env), str_(str),
          chars_(str ? env->GetStringUTFChars(str, nullptr) : nullptr) {}
    ~Utf8Chars()
    {
        if (chars_)
            env_->ReleaseStringUTFChars(str_, chars_);
    }
    Utf8Chars(const Utf8Chars &) = delete;
    Utf8Chars &operator=(const Utf8Chars &) = delete;

    const char *chars() const { return chars_; }

private:
    JNIEnv *env_;
    jstring str_;
    const char *chars_;
};

} // namespace bridge

#endif
