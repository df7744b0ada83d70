/*
 * Loads bridge libraries for the tests and stands in for a JVM behind a JNI function table. A Jvm
 * fills the table with a function that aborts, then puts working ones in the slots a bridge may
 * use. Those functions get back to their Jvm from the env pointer, log their name in calls_, and
 * work on its strings_ and arrays_, which the test fills through string() and chars(). References
 * are indexes in disguise, and outstanding_ counts the buffers handed out and not yet released.
 */
#include "testkit.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testkit {

// The loader, where the bridges are shared libraries of a build tree; a
// program linked with the bridges (the kernel VM's) has no such tree.
#ifdef BRIDGE_LIB_DIR
Library::Library(const char *name)
    : path_(std::string(BRIDGE_LIB_DIR) + "/lib" + name + ".so"),
      handle_(dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    // RTLD_NOW resolves functions at load, so an undefined one stops the test here and not at its
    // first call.
    if (!handle_) {
        std::fprintf(stderr, "testkit: %s\n", dlerror());
        std::abort();
    }
}

// Pointers got from lookup() must not be used after this.
Library::~Library() { dlclose(handle_); }

void *Library::lookup(const char *symbol) const
{
    void *p = dlsym(handle_, symbol);
    if (!p) {
        std::fprintf(stderr, "testkit: %s has no %s\n", path_.c_str(), symbol);
        std::abort();
    }
    return p;
}
#endif

// Encodes each 16-bit unit by itself, so a surrogate pair becomes two three-byte groups, six
// bytes, where standard UTF-8 has four.
std::string modified_utf8(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        // Zero is kept out of the one-byte form and becomes C0 80, so the result holds no zero
        // byte and works as a C string.
        if (c != 0 && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // U+00E9 gives C3 A9: E9 >> 6 is 3, and its low six bits are 29.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // U+20AC gives E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

std::u16string from_modified_utf8(const char *s)
{
    std::u16string out;
    for (auto p = reinterpret_cast<const unsigned char *>(s); *p;) {
        if (*p < 0x80) {
            out += char16_t(*p++);
        } else if ((*p & 0xE0) == 0xC0 && p[1]) {
            out += char16_t(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if ((*p & 0xF0) == 0xE0 && p[1] && p[2]) {
            out += char16_t(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) |
                            (p[2] & 0x3F));
            p += 3;
        } else {
            // One bad byte gives one U+FFFD, so a four-byte UTF-8 sequence, not valid in this
            // encoding, comes out as four of them.
            out += char16_t(0xFFFD);
            p++;
        }
    }
    return out;
}

// References are index plus one, so the first entry is not null. A null reference wraps to the
// largest size_t, which at() rejects by throwing.
size_t index_of(const void *ref) { return reinterpret_cast<uintptr_t>(ref) - 1; }
template <typename T> T ref_of(size_t i) { return reinterpret_cast<T>(i + 1); }

void unexpected()
{
    std::fprintf(stderr, "testkit: a bridge called a JNI function it has no business calling\n");
    std::abort();
}

const char *JNICALL get_utf_chars(JNIEnv *env, jstring s, jboolean *is_copy)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("GetStringUTFChars");
    // A countdown: 1 fails the next call, 2 the one after it. Once it reaches 0 later calls
    // succeed again.
    if (vm.fail_in_ && --vm.fail_in_ == 0) {
        vm.exception_ = true;  // as an OutOfMemoryError would be
        return nullptr;
    }
    if (is_copy)
        *is_copy = JNI_TRUE;
    std::string utf = modified_utf8(vm.strings_.at(index_of(s)));
    // A separate heap block for each call lets a memory checker notice a leak or a use after
    // release.
    char *copy = static_cast<char *>(std::malloc(utf.size() + 1));
    std::memcpy(copy, utf.c_str(), utf.size() + 1);
    vm.outstanding_++;
    return copy;
}

void JNICALL release_utf_chars(JNIEnv *env, jstring, const char *chars)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("ReleaseStringUTFChars");
    vm.outstanding_--;
    std::free(const_cast<char *>(chars));
}

jsize JNICALL get_length(JNIEnv *env, jstring s)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("GetStringLength");
    return static_cast<jsize>(vm.strings_.at(index_of(s)).size());
}

jsize JNICALL get_utf_length(JNIEnv *env, jstring s)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("GetStringUTFLength");
    return static_cast<jsize>(modified_utf8(vm.strings_.at(index_of(s))).size());
}

jstring JNICALL new_string_utf(JNIEnv *env, const char *utf)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("NewStringUTF");
    // made_ keeps the bytes exactly as the bridge passed them, since decoding loses what was
    // malformed.
    vm.made_.push_back(utf);
    vm.strings_.push_back(from_modified_utf8(utf));
    return ref_of<jstring>(vm.strings_.size() - 1);
}

jchar *JNICALL get_char_elements(JNIEnv *env, jcharArray a, jboolean *is_copy)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("GetCharArrayElements");
    // Fails one call only; the flag clears itself.
    if (vm.fail_next_elements_) {
        vm.fail_next_elements_ = false;
        vm.exception_ = true;
        return nullptr;
    }
    auto &src = vm.arrays_.at(index_of(a));
    if (is_copy)
        *is_copy = JNI_TRUE;
    // Exactly the array's elements, so a sanitizer sees one past the end.
    size_t room = src.empty() ? 1 : src.size();
    // An empty array still gets room for one element, because malloc(0) may return null, which the
    // bridge would take for a failure.
    auto *copy = static_cast<jchar *>(std::malloc(room * sizeof(jchar)));
    if (!src.empty())
        std::memcpy(copy, src.data(), src.size() * sizeof(jchar));
    vm.outstanding_++;
    return copy;
}

void JNICALL release_char_elements(JNIEnv *env, jcharArray a, jchar *elems, jint mode)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("ReleaseCharArrayElements");
    auto &dst = vm.arrays_.at(index_of(a));
    // Mode 0 copies back and frees, JNI_COMMIT copies back but leaves the buffer in use and still
    // counted, and JNI_ABORT frees without copying.
    if ((mode == 0 || mode == JNI_COMMIT) && !dst.empty())
        std::memcpy(dst.data(), elems, dst.size() * sizeof(jchar));
    if (mode != JNI_COMMIT) {
        vm.outstanding_--;
        std::free(elems);
    }
}

jsize JNICALL get_array_length(JNIEnv *env, jarray a)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("GetArrayLength");
    return static_cast<jsize>(vm.arrays_.at(index_of(a)).size());
}

jboolean JNICALL exception_check(JNIEnv *env)
{
    Jvm &vm = Jvm::of(env);
    vm.calls_.push_back("ExceptionCheck");
    // Only reports the exception; it stays pending.
    return vm.exception_ ? JNI_TRUE : JNI_FALSE;
}

} // namespace

Jvm::Jvm()
{
    // Treats the table as a plain array of pointers, so reserved slots are filled too. The real
    // functions must be set after this loop, or it would overwrite them.
    auto slots = reinterpret_cast<void **>(&table_);
    for (size_t i = 0; i < sizeof(table_) / sizeof(void *); i++)
        slots[i] = reinterpret_cast<void *>(&unexpected);
    table_.GetStringUTFChars = get_utf_chars;
    table_.ReleaseStringUTFChars = release_utf_chars;
    table_.GetStringLength = get_length;
    table_.GetStringUTFLength = get_utf_length;
    table_.NewStringUTF = new_string_utf;
    table_.GetCharArrayElements = get_char_elements;
    table_.ReleaseCharArrayElements = release_char_elements;
    table_.GetArrayLength = get_array_length;
    table_.ExceptionCheck = exception_check;
    // Holds addresses inside this object, so a Jvm has to stay where it was built while its env is
    // in use.
    slot_ = {&table_, this};
}

jstring Jvm::string(const std::u16string &text)
{
    strings_.push_back(text);
    return ref_of<jstring>(strings_.size() - 1);
}

jstring Jvm::string(const char *ascii)
{
    // Widens byte by byte without decoding, hence ASCII only.
    return string(std::u16string(ascii, ascii + std::strlen(ascii)));
}

jcharArray Jvm::chars(const std::vector<jchar> &elements)
{
    arrays_.push_back(elements);
    return ref_of<jcharArray>(arrays_.size() - 1);
}

const std::u16string &Jvm::text(jstring s) const { return strings_.at(index_of(s)); }

// A reference to the stored elements, so the test sees what a release copied back.
std::vector<jchar> &Jvm::elements(jcharArray a) { return arrays_.at(index_of(a)); }

} // namespace testkit
