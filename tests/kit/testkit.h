// What every native test shares: a fresh emulated board per test, the
// built bridge libraries loaded as the app loads them, and a stand-in JVM
// for the JNI calls the bridges make.
#ifndef TESTS_KIT_TESTKIT_H
#define TESTS_KIT_TESTKIT_H

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakeboard.h"

namespace testkit {

// The board a test declares; empty when made, emptied again when gone.
struct World {
    World() { fb_reset(); }
    ~World() { fb_reset(); }
    World(const World &) = delete;
    World &operator=(const World &) = delete;
};

std::vector<fb_event> events(const char *path);
// The operations the node saw, in order.
std::vector<fb_op> ops(const char *path);
std::vector<uint8_t> bytes(const fb_event &e);
std::vector<uint8_t> le32(int32_t v);

// A built bridge library, opened from the build tree like the app does.
class Library {
public:
    explicit Library(const char *name);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    template <typename F> F *fn(const char *symbol) const
    {
        return reinterpret_cast<F *>(lookup(symbol));
    }
    std::string path() const { return path_; }

private:
    void *lookup(const char *symbol) const;
    std::string path_;
    void *handle_;
};

// A stand-in for the JVM's side of JNI: strings and char arrays, with the
// calls made on them recorded; any other JNI function aborts the test.
class Jvm {
public:
    Jvm();
    Jvm(const Jvm &) = delete;
    Jvm &operator=(const Jvm &) = delete;

    JNIEnv *env() { return reinterpret_cast<JNIEnv *>(&slot_); }
    jobject thiz() { return reinterpret_cast<jobject>(&slot_); }

    jstring string(const std::u16string &text);
    jstring string(const char *ascii);
    jcharArray chars(const std::vector<jchar> &elements);
    const std::u16string &text(jstring s) const;
    std::vector<jchar> &elements(jcharArray a);

    // The next GetStringUTFChars (or the one after `after` more) yields
    // nothing and leaves an exception.
    void fail_next_chars(int after = 0) { fail_in_ = after + 1; }
    // The same for the next GetCharArrayElements.
    void fail_next_elements() { fail_next_elements_ = true; }
    // The bytes each NewStringUTF was given, in order.
    const std::vector<std::string> &made() const { return made_; }
    bool exception_pending() const { return exception_; }
    // Characters or elements obtained and not yet released.
    int outstanding() const { return outstanding_; }
    // The JNI functions called, by name, in order.
    const std::vector<std::string> &calls() const { return calls_; }

    // Internals for the function table.
    struct Slot {
        const JNINativeInterface_ *functions;
        Jvm *self;
    };
    static Jvm &of(JNIEnv *env) { return *reinterpret_cast<Slot *>(env)->self; }
    std::vector<std::u16string> strings_;
    std::vector<std::vector<jchar>> arrays_;
    int fail_in_ = 0;
    bool fail_next_elements_ = false;
    std::vector<std::string> made_;
    bool exception_ = false;
    int outstanding_ = 0;
    std::vector<std::string> calls_;

private:
    JNINativeInterface_ table_;
    Slot slot_;
};

// Modified UTF-8, as the JVM hands strings to native code.
std::string modified_utf8(const std::u16string &text);

} // namespace testkit

#endif
