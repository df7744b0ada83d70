// What the table's users share: the board's nodes on real devices in a
// private mount namespace, the built libraries, a stand-in JNI.
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "method_table.h"

namespace method_table {

// Compares whole names as name() builds them, so a variant has to be asked for with its suffix:
// "magsense.MagsenseCal" does not find "magsense.MagsenseCal.in_place". An unknown name gives
// nullptr; otherwise the pointer leads into the table itself.
const Method *find(const std::string &wanted)
{
    for (const Method &m : all())
        if (name(m) == wanted)
            return &m;
    return nullptr;
}

// Joins the library and the part of the symbol after its last underscore:
// Java_com_torvane_corelamp_CoreLampActivity_LEDControl in corelamp becomes "corelamp.LEDControl".
// A method name with an underscore of its own would keep only its last piece.
std::string name(const Method &m)
{
    const char *tail = std::strrchr(m.symbol, '_');
    std::string n = std::string(m.library) + "." + (tail ? tail + 1 : m.symbol);
    return m.variant ? n + "." + m.variant : n;
}

namespace {

[[noreturn]] void die(const char *what, const char *detail)
{
    std::fprintf(stderr, "calls: %s: %s\n", what, detail);
    std::abort();
}

// Reads errno, so it must come straight after the call that failed, before another call can change
// it.
std::string failed(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// A character node of device major:minor, readable and writable by all.
bool char_node(const char *path, unsigned major, unsigned minor)
{
    return mknod(path, S_IFCHR | 0666, makedev(major, minor)) == 0 &&
           chmod(path, 0666) == 0;
}

} // namespace

// Gives an empty string on success, otherwise the first step that failed with its reason. The
// order matters: the namespace is split off and made private before any mount, and /dev is covered
// before its nodes are made.
std::string enter_board()
{
    if (unshare(CLONE_NEWNS) != 0)
        return failed("a private mount namespace (it takes root)");
    // Nothing mounted from here on reaches the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private");
    if (mount("board", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return failed("a tmpfs over /dev");

    const struct { const char *path; unsigned major, minor; } usual[] = {
        {"/dev/null", 1, 3}, {"/dev/zero", 1, 5}, {"/dev/full", 1, 7},
        {"/dev/random", 1, 8}, {"/dev/urandom", 1, 9}, {"/dev/tty", 5, 0},
    };
    for (const auto &n : usual)
        if (!char_node(n.path, n.major, n.minor))
            return failed(n.path);
    const struct { const char *path, *target; } links[] = {
        {"/dev/fd", "/proc/self/fd"}, {"/dev/stdin", "/proc/self/fd/0"},
        {"/dev/stdout", "/proc/self/fd/1"}, {"/dev/stderr", "/proc/self/fd/2"},
        {"/dev/ptmx", "pts/ptmx"},
    };
    // A symlink needs no existing target, so /dev/ptmx can be made before the devpts mount below
    // gives it one.
    for (const auto &l : links)
        if (symlink(l.target, l.path) != 0)
            return failed(l.path);
    // A new devpts instance has its own pty numbers, and its ptmx starts with no permissions
    // unless ptmxmode grants them.
    if (mkdir("/dev/pts", 0755) != 0 ||
        mount("board", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") != 0)
        return failed("a devpts instance at /dev/pts");
    if (mkdir("/dev/shm", 01777) != 0 ||
        mount("board", "/dev/shm", "tmpfs", MS_NOSUID, "mode=1777") != 0)
        return failed("/dev/shm");

    // Entries may share a node, as the togglebank ones do; make_node passes over a path that is
    // already there.
    for (const Method &m : all())
        if (m.node)
            make_node(m);

    return {};
}

// To be called after enter_board(): without the private namespace this mount would cover the
// machine's own /etc.
std::string private_etc()
{
    if (mount("board", "/etc", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return failed("a tmpfs over /etc");
    return {};
}

void make_node(const Method &m)
{
    struct stat st;
    if (!m.node || stat(m.node, &st) == 0)
        return;
    // Major 1 has the null device as minor 3 and the zero device as minor 5: reads give end of
    // file on the first and zeros on the second.
    unsigned minor = m.device == Device::zero ? 5 : 3;
    if (!char_node(m.node, 1, minor))
        die(m.node, std::strerror(errno));
}

void remove_node(const Method &m)
{
    if (m.node && unlink(m.node) != 0 && errno != ENOENT)
        die(m.node, std::strerror(errno));
}

// Leaves the far end open in c.peer and the near end's path in c.pty, not yet opened. The near end
// can be opened only after unlockpt.
void open_pty(Call &c)
{
    c.peer = posix_openpt(O_RDWR | O_NOCTTY);
    if (c.peer < 0 || grantpt(c.peer) != 0 || unlockpt(c.peer) != 0 ||
        ptsname_r(c.peer, c.pty, sizeof c.pty) != 0)
        die("a pty pair", std::strerror(errno));
}

void *native(const char *library, const char *symbol)
{
    // Opened once for the process, never closed: the table's steps run
    // between any two calls.
    static std::map<std::string, void *> opened;
    // A reference into the map: a new key starts as a null pointer, and the handle stored through
    // it is found again next time.
    void *&handle = opened[library];
    if (!handle) {
        std::string path = std::string(BRIDGE_LIB_DIR) + "/lib" + library + ".so";
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            die("opening a library", dlerror());
    }
    void *fn = dlsym(handle, symbol);
    if (!fn)
        die(library, symbol);
    return fn;
}

// Only the bridge gets a function; a floor makes its steps itself but shares the same JNI table.
// Both calls are overwritten, so a teardown has to close their descriptors first.
void bind(const Method &m, Call &bridge, Call &floor)
{
    bridge = Call{};
    floor = Call{};
    bridge.fn = native(m.library, m.symbol);
    bridge.env = floor.env = stand_in_env();
    bridge.thiz = floor.thiz = stand_in_object();
}

// ---- the stand-in JNI: fixed storage, handed out by address

namespace {

constexpr int TEXT = 4096;
struct Text {
    char bytes[TEXT];
    jsize length;
};
constexpr int STRINGS = 16;
Text strings[STRINGS];
int string_count;
Text last_new;

constexpr int ELEMENTS = 1024;
struct Elements {
    jchar at[ELEMENTS];
    jsize length;
};
Elements arrays[16];
int array_count;

Text &text_of(jstring s) { return *reinterpret_cast<Text *>(s); }
Elements &elements_of(jarray a) { return *reinterpret_cast<Elements *>(a); }

void unexpected()
{
    die("JNI", "a bridge called a function the stand-in does not offer");
}

const char *JNICALL get_utf_chars(JNIEnv *, jstring s, jboolean *is_copy)
{
    if (is_copy)
        *is_copy = JNI_FALSE;
    return text_of(s).bytes;
}
void JNICALL release_utf_chars(JNIEnv *, jstring, const char *) {}
jsize JNICALL get_length(JNIEnv *, jstring s) { return text_of(s).length; }
jsize JNICALL get_utf_length(JNIEnv *, jstring s) { return text_of(s).length; }

// Holds one result at a time: the next call overwrites it, and text beyond 4095 bytes is cut.
jstring JNICALL new_string_utf(JNIEnv *, const char *utf)
{
    // One block copy: a byte loop here would be charged to the bridge.
    jsize n = static_cast<jsize>(strnlen(utf, TEXT - 1));
    std::memcpy(last_new.bytes, utf, n);
    last_new.bytes[n] = 0;
    last_new.length = n;
    return reinterpret_cast<jstring>(&last_new);
}

jchar *JNICALL get_char_elements(JNIEnv *, jcharArray a, jboolean *is_copy)
{
    if (is_copy)
        *is_copy = JNI_FALSE;
    return elements_of(a).at;
}
void JNICALL release_char_elements(JNIEnv *, jcharArray, jchar *, jint) {}
jsize JNICALL get_array_length(JNIEnv *, jarray a) { return elements_of(a).length; }
jboolean JNICALL exception_check(JNIEnv *) { return JNI_FALSE; }

// In C++ a JNIEnv is a struct holding just a pointer to the function table, so the address of env
// serves as one. Each slot is first filled with unexpected(), then the few supported ones are
// replaced, so that a call beyond them aborts with a message.
struct StandIn {
    JNINativeInterface_ table;
    const JNINativeInterface_ *env;
    StandIn()
    {
        auto slots = reinterpret_cast<void **>(&table);
        for (size_t i = 0; i < sizeof table / sizeof(void *); i++)
            slots[i] = reinterpret_cast<void *>(&unexpected);
        table.GetStringUTFChars = get_utf_chars;
        table.ReleaseStringUTFChars = release_utf_chars;
        table.GetStringLength = get_length;
        table.GetStringUTFLength = get_utf_length;
        table.NewStringUTF = new_string_utf;
        table.GetCharArrayElements = get_char_elements;
        table.ReleaseCharArrayElements = release_char_elements;
        table.GetArrayLength = get_array_length;
        table.ExceptionCheck = exception_check;
        env = &table;
    }
};

StandIn &stand_in()
{
    static StandIn jni;
    return jni;
}

} // namespace

JNIEnv *stand_in_env() { return reinterpret_cast<JNIEnv *>(&stand_in().env); }

jobject stand_in_object()
{
    static char object;
    return reinterpret_cast<jobject>(&object);
}

jstring stand_in_string(const char *ascii)
{
    // Setups run more than once in a process: the same text, the same string.
    for (int i = 0; i < string_count; i++)
        if (std::strcmp(strings[i].bytes, ascii) == 0)
            return reinterpret_cast<jstring>(&strings[i]);
    if (string_count == STRINGS || std::strlen(ascii) >= TEXT)
        die("JNI", "no room for another stand-in string");
    Text &t = strings[string_count++];
    std::strcpy(t.bytes, ascii);
    t.length = static_cast<jsize>(std::strlen(ascii));
    return reinterpret_cast<jstring>(&t);
}

// Each call takes a fresh array and none is given back, so a process can ask 16 times before it
// aborts.
jcharArray stand_in_chars(int length)
{
    if (array_count == 16 || length > ELEMENTS)
        die("JNI", "no room for another stand-in array");
    Elements &e = arrays[array_count++];
    e.length = length;
    return reinterpret_cast<jcharArray>(&e);
}

const char *stand_in_last_string() { return last_new.bytes; }

} // namespace method_table
