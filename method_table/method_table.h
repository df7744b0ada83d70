// Every native method of the bridge libraries as one entry of one table:
// how to call it, the raw C that makes the same system calls on the same
// node (its floor), and the calls it makes as strace shows them.  The
// benchmark, the system-call test and the heap test all run from it.
#ifndef METHOD_TABLE_H
#define METHOD_TABLE_H

#include <jni.h>

#include <string>
#include <vector>

namespace method_table {

// What stands at a method's node: real character devices of the kernel.
enum class Device {
    null, // writes are taken whole, reads give end of file
    zero, // writes are taken whole, reads give zeros
    pty,  // no fixed node: the entry opens a pty pair itself (open_pty)
};

// What a method does when its node is missing.
enum class WithoutNode { returns, ends_process };

// What one side (the bridge, or its floor) works with.  Bound by the kit
// before the first step runs.
struct Call {
    void *fn = nullptr; // the bridge's native method; unused by a floor
    JNIEnv *env = nullptr;
    jobject thiz = nullptr;
    int fd = -1;        // a descriptor kept from one step to the next
    int peer = -1;      // the far end of a pty pair (open_pty)
    char pty[64] = {};  // the near end's path
    jstring str[2] = {};
    jcharArray chars = nullptr;
    int count = 0;      // bytes per call, for entries with counts; 0 otherwise
    int kept = 0;       // a floor's result, stored so that its making is kept

    template <typename F> F *native() const { return reinterpret_cast<F *>(fn); }
};

using Step = void (*)(Call &);

// One side of an entry.  Only `call` is timed, traced and counted; the
// others run outside that window.
struct Side {
    Step call = nullptr;
    Step setup = nullptr;    // once, before the first call
    Step prepare = nullptr;  // before each call
    Step settle = nullptr;   // after each call
    Step teardown = nullptr; // once, after the last call
    bool alone = false;      // timed call by call even without steps
};

// A block transfer measured as throughput: one call moves `block` bytes,
// the far end's side of the transfer included.  Its calls are long enough
// to be timed one by one.
struct Bulk {
    int block = 0; // 0: the method has no bulk row
    Side bridge;
    Side floor;
};

struct Method {
    const char *library; // built as lib<library>.so
    const char *symbol;
    // Set where a method has more than one entry: the path this one takes
    // (its /etc, say), at the end of its name.
    const char *variant = nullptr;
    const char *node; // the fixed node, nullptr with Device::pty
    Device device;
    WithoutNode without_node;
    Side bridge;
    // Plain C making every step the method must make, and nothing else:
    // its system calls, the JNI calls it cannot do without (its strings'
    // characters, its array's length and elements, the string it returns)
    // and the work on its data (a speed looked up, bytes widened into
    // elements, samples sorted).  Its system calls are the method's.
    Side floor;
    // Where the floor makes JNI calls: the system calls alone.
    Side raw = {};
    // The calls between entry and return, one strace line each, after
    // normalising (see tests/syscalls): open for openat at the working
    // directory, a descriptor as <its path>, /dev/pts/N for any pty, ADDR
    // for a pointer, flags and requests as numbers.
    std::vector<const char *> trace;
    long pause_us = 0; // a fixed pause in every call: its overshoot is reported
    // Transfer sizes, one row each, handed to every side in Call::count
    // (the tests leave it 0: one block).  Empty: one row.
    std::vector<int> counts = {};
    Bulk bulk = {};
};

const std::vector<Method> &all();
const Method *find(const std::string &name);
// "library.Method", the method's name taken from the end of its symbol,
// or "library.Method.variant".
std::string name(const Method &m);

// A private mount namespace in which every table node is a real character
// device: a tmpfs over /dev with the kernel's null and zero devices at the
// board's paths, the usual null, zero, random, urandom and tty nodes, and
// a devpts instance of its own for ptys.  Nothing outside the process and
// its children sees any of it.  Returns an error text, empty on success.
std::string enter_board();
// Then /etc as an empty tmpfs of its own, for a calibration file (a JVM
// started later would miss the machine's /etc).
std::string private_etc();
// Makes (or after remove_node, remakes) a method's node; removes it.
void make_node(const Method &m);
void remove_node(const Method &m);

// A pty pair in the board's devpts: the far end in c.peer, the near end's
// path in c.pty.  For entries with Device::pty.
void open_pty(Call &c);

// Binds both sides' calls: the bridge's native method (its library opened
// from the build tree as the app opens it) and the stand-in JNI below.
void bind(const Method &m, Call &bridge, Call &floor);
// Any native method of a built library, for an entry's steps.
void *native(const char *library, const char *symbol);

// A stand-in for the JVM's JNI functions that hands out fixed buffers and
// allocates nothing, so that a call's cost and allocations are its own.
// Strings are ASCII (their modified UTF-8 is the same bytes).
JNIEnv *stand_in_env();
jobject stand_in_object();
jstring stand_in_string(const char *ascii);
jcharArray stand_in_chars(int length);
// The text of the last NewStringUTF.
const char *stand_in_last_string();

} // namespace method_table

#endif
