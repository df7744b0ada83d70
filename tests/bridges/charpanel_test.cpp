// libcharpanel on the emulated character LCD: the 28-byte command block
// each command carries, in every order of calls, and what the panel then
// shows.  Every test loads the library afresh, as a new process would.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "bridge_test.h"

namespace {

using bridge_test::ops;
using testkit::bytes;
using testkit::events;
using Ops = std::vector<fb_op>;
using Calls = std::vector<std::string>;
using Block = std::array<uint8_t, 28>;

using Lines = jint(JNIEnv *, jobject, jstring, jstring);
using Flag = jint(JNIEnv *, jobject, jint);
using Plain = jint(JNIEnv *, jobject);
using Text = jint(JNIEnv *, jobject, jstring);

constexpr char NODE[] = "/dev/charpanel";
// On Linux this is O_WRONLY (0x001) together with O_NONBLOCK (0x800).
constexpr int WRITE_ONLY_NONBLOCK = 0x801;
constexpr unsigned DISPLAY = 0x4004BC02, HOME = 0x4004BC05, CLEAR = 0x4004BC06,
                   POS = 0x4004BC07, WRITE_BYTE = 0x4004BC08;
// The block once the defaults have loaded, with the display flag at 1 and the position at 10.
// Bytes 12 to 27 have no initialiser here and are therefore zero.
constexpr Block DEFAULTS = {0, 0, 1, 0, 0, 0, 1, 1, 0, 10, 1, 16};
// Offsets into the block. DATA_AT is the last byte that may be non-zero; commands() checks that
// the rest stay zero.
constexpr size_t DISPLAY_AT = 2, CURSOR_AT = 3, BLINK_AT = 4, POSITION_AT = 9,
                 DATA_AT = 12;

// Takes the block by value, so DEFAULTS or another base is left alone and expectations can be
// built up from one another. Offsets are not range-checked and must be below 28.
Block with(Block b, std::initializer_list<std::pair<size_t, uint8_t>> fields)
{
    for (auto f : fields)
        b[f.first] = f.second;
    return b;
}

struct Command {
    unsigned long request;
    Block block;
    bool operator==(const Command &o) const { return request == o.request && block == o.block; }
};

// Lets a failed comparison print the request and all its bytes in hex. The int() is needed because
// a uint8_t would be streamed as a character.
std::ostream &operator<<(std::ostream &os, const Command &c)
{
    os << std::hex << c.request << ':';
    for (uint8_t b : c.block)
        os << ' ' << int(b);
    return os;
}

// The node's commands as the driver read them.  Each carries the whole
// block, always at one address, its bytes 13 to 27 zero.
std::vector<Command> commands()
{
    // EXPECT rather than ASSERT is used below, since a gtest ASSERT can only return from a void
    // function. Zero in address means that no command has been seen yet.
    std::vector<Command> out;
    unsigned long address = 0;
    for (const fb_event &e : events(NODE)) {
        if (e.op != FB_IOCTL)
            continue;
        EXPECT_EQ(e.len, 28u);
        EXPECT_TRUE(address == 0 || e.arg == address) << "the block moved";
        address = e.arg;
        Command c{e.request, {}};
        // The min keeps a longer event from overrunning the block. A shorter one leaves the
        // remaining bytes zero, and the length check above reports either.
        std::copy(e.data, e.data + std::min<size_t>(e.len, 28), c.block.begin());
        for (size_t i = 13; i < 28; i++)
            EXPECT_EQ(c.block[i], 0) << "byte " << i;
        out.push_back(c);
    }
    return out;
}

std::vector<uint8_t> wire(const std::string &s) { return {s.begin(), s.end()}; }

// What the panel shows of a line.
std::string shown(int line)
{
    // Copies a fixed number of characters, so the result includes trailing blanks and has to be
    // compared with padded().
    fb_charpanel p;
    EXPECT_EQ(fb_charpanel_get(NODE, &p), 0);
    return std::string(p.line[line], p.line[line] + FB_CHARPANEL_SHOWN);
}

// The text must not be longer than FB_CHARPANEL_SHOWN, or the unsigned subtraction wraps round to
// a huge count.
std::string padded(std::string s) { return s.append(FB_CHARPANEL_SHOWN - s.size(), ' '); }

bool loaded(const std::string &path)
{
    // RTLD_NOLOAD yields a handle only if the library is already in the process. That handle adds
    // a reference, which dlclose gives back so that the question itself does not keep the library
    // loaded.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// Holds the board, a fake Java environment and one loaded copy of the library. The command block
// lives inside the library and outlasts single calls, so a test's expectations depend on all calls
// since the last load(). Tests use the public wrappers below; the raw pointers behind them are
// valid only while lib is loaded.
class CharPanel : public ::testing::Test {
protected:
    testkit::World world;
    testkit::Jvm jvm;
    std::unique_ptr<testkit::Library> lib;
    void (*init)();
    int (*ioctol)(unsigned, const char *);
    Lines *out_;
    Flag *blink_, *cursor_, *display_, *pos_;
    Plain *home_, *clear_;
    Text *write_byte_;

    void SetUp() override
    {
        ASSERT_EQ(fb_device_node(NODE, "charpanel", FB_W), 0);
        load();
    }
    void TearDown() override
    {
        EXPECT_LE(fb_open_count(NODE), 0) << "a descriptor was left open";
        EXPECT_EQ(jvm.outstanding(), 0);
        // The path is copied first because lib->path() is gone after the reset. A library still
        // loaded here would carry its block into the next test.
        std::string path = lib->path();
        lib.reset();
        // The next test's library starts with the block all zero.
        EXPECT_FALSE(loaded(path));
    }

    // The library as a fresh process has it, on an empty LCD.
    void load()
    {
        // The old copy must go before the new one is made. The assignment alone would build the
        // new one while the old was still loaded, and opening a loaded library again gives the
        // same image with its old block.
        lib.reset();
        lib = std::make_unique<testkit::Library>("charpanel");
        // Looks up a Java method by its full exported name. The result is an untyped pointer, so
        // each cast below must match the native signature; nothing checks it.
        auto native = [this](const char *m) {
            return lib->fn<void>((std::string("Java_com_torvane_charpanel_CharPanelActivity_") + m).c_str());
        };
        init = lib->fn<void()>("initialize");
        ioctol = lib->fn<int(unsigned, const char *)>("CharPanelIoctol");
        out_ = reinterpret_cast<Lines *>(native("CharPanelOut"));
        blink_ = reinterpret_cast<Flag *>(native("IOCtlBlink"));
        cursor_ = reinterpret_cast<Flag *>(native("IOCtlCursor"));
        display_ = reinterpret_cast<Flag *>(native("IOCtlDisplay"));
        pos_ = reinterpret_cast<Flag *>(native("IOCtlPos"));
        home_ = reinterpret_cast<Plain *>(native("IOCtlReturnHome"));
        clear_ = reinterpret_cast<Plain *>(native("IOCtlClear"));
        write_byte_ = reinterpret_cast<Text *>(native("IOCtlWriteByte"));
    }
    // For tests that loop over cases: an empty event log, a newly registered node and a newly
    // loaded library. Answers must be scripted after this call.
    void fresh()
    {
        fb_reset();
        fb_device_node(NODE, "charpanel", FB_W);
        load();
    }

public:
    // The methods that take no string may not touch the environment.
    jint out(jstring a, jstring b) { return out_(jvm.env(), jvm.thiz(), a, b); }
    jint out(const char *a, const char *b) { return out(jvm.string(a), jvm.string(b)); }
    jint blink(jint on) { return blink_(nullptr, nullptr, on); }
    jint cursor(jint on) { return cursor_(nullptr, nullptr, on); }
    jint display(jint on) { return display_(nullptr, nullptr, on); }
    jint pos(jint p) { return pos_(nullptr, nullptr, p); }
    jint home() { return home_(nullptr, nullptr); }
    jint clear() { return clear_(nullptr, nullptr); }
    // Takes a jstring so that a test can pass null or text beyond ASCII. A bare nullptr would be
    // ambiguous with the overload below, hence jstring{} in the callers.
    jint write_byte(jstring s) { return write_byte_(jvm.env(), jvm.thiz(), s); }
    jint write_byte(const char *s) { return write_byte(jvm.string(s)); }
};

TEST_F(CharPanel, FirstCommandOfAFreshProcessCarriesTheDefaultsWithOnlyItsOwnChange)
{
    // Each call yields 0 when its result is the expected one; the lambdas for IOCtlPos(-1) and
    // CharPanelOut translate theirs. Flags are stored as 0 or 1, so -5 and 2 both become 1, while
    // a position keeps its low byte: 300 - 256 = 44.
    const struct {
        const char *name;
        std::function<jint(CharPanel &)> call;
        std::vector<Command> sent;
    } cases[] = {
        {"IOCtlBlink(-5)", [](CharPanel &t) { return t.blink(-5); },
         {{DISPLAY, with(DEFAULTS, {{BLINK_AT, 1}})}}},
        {"IOCtlBlink(0)", [](CharPanel &t) { return t.blink(0); }, {{DISPLAY, DEFAULTS}}},
        {"IOCtlCursor(2)", [](CharPanel &t) { return t.cursor(2); },
         {{DISPLAY, with(DEFAULTS, {{CURSOR_AT, 1}})}}},
        {"IOCtlDisplay(0)", [](CharPanel &t) { return t.display(0); },
         {{DISPLAY, with(DEFAULTS, {{DISPLAY_AT, 0}})}}},
        {"IOCtlReturnHome", [](CharPanel &t) { return t.home(); }, {{HOME, DEFAULTS}}},
        {"IOCtlClear", [](CharPanel &t) { return t.clear(); }, {{CLEAR, DEFAULTS}}},
        {"IOCtlPos(300)", [](CharPanel &t) { return t.pos(300); },
         {{POS, with(DEFAULTS, {{POSITION_AT, 44}})}}},
        // The LCD refuses 255, beyond its 80 cells; the block still carries it.
        {"IOCtlPos(-1)", [](CharPanel &t) { return t.pos(-1) == -1 ? 0 : 1; },
         {{POS, with(DEFAULTS, {{POSITION_AT, 255}})}}},
        {"IOCtlWriteByte(AB)", [](CharPanel &t) { return t.write_byte("AB"); },
         {{POS, DEFAULTS},
          {WRITE_BYTE, with(DEFAULTS, {{DATA_AT, 0x41}})},
          {WRITE_BYTE, with(DEFAULTS, {{DATA_AT, 0x42}})}}},
        {"CharPanelOut", [](CharPanel &t) { return t.out("HELLO", "WORLD") == 5 ? 0 : 1; },
         {{POS, with(DEFAULTS, {{POSITION_AT, 0}})}, {POS, with(DEFAULTS, {{POSITION_AT, 40}})}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        EXPECT_EQ(c.call(*this), 0);
        EXPECT_EQ(commands(), c.sent);
        auto ev = events(NODE);
        EXPECT_EQ(ev.front().flags, WRITE_ONLY_NONBLOCK);
        EXPECT_EQ(ev.back().op, FB_CLOSE);
    }
}

TEST_F(CharPanel, TheBlockIsZeroUntilTheDefaultsLoadAndTheyLoadOnce)
{
    // Sent before anything has loaded the defaults, so this command carries an all-zero block.
    // CharPanelIoctol does not load them itself.
    EXPECT_EQ(ioctol(CLEAR, nullptr), 0);
    init();
    EXPECT_EQ(ioctol(CLEAR, nullptr), 0);
    EXPECT_EQ(pos(3), 0);
    // A second load would put the position back to 10. The last command still carries 3, so this
    // call changes nothing.
    init();
    EXPECT_EQ(cursor(1), 0);
    EXPECT_EQ(commands(), (std::vector<Command>{
                              {CLEAR, Block{}},
                              {CLEAR, DEFAULTS},
                              {POS, with(DEFAULTS, {{POSITION_AT, 3}})},
                              {DISPLAY, with(DEFAULTS, {{POSITION_AT, 3}, {CURSOR_AT, 1}})},
                          }));
}

TEST_F(CharPanel, EveryFieldTravelsWithEveryLaterCommand)
{
    cursor(1);
    blink(7);
    display(0);
    home();
    write_byte("AB");
    write_byte("C");
    clear();
    blink(0);
    // The block after the first three calls: blink(7) is stored as 1, and the position is still
    // 10. Home, clear and write-byte leave these fields as they are.
    const Block flags = with(DEFAULTS, {{DISPLAY_AT, 0}, {CURSOR_AT, 1}, {BLINK_AT, 1}});
    // The last data byte stays in the block too, so the position command that opens the second
    // write-byte still carries 'B', and the clear after it carries 'C'.
    const Block b = with(flags, {{DATA_AT, 'B'}}), c = with(flags, {{DATA_AT, 'C'}});
    EXPECT_EQ(commands(), (std::vector<Command>{
                              {DISPLAY, with(DEFAULTS, {{CURSOR_AT, 1}})},
                              {DISPLAY, with(DEFAULTS, {{CURSOR_AT, 1}, {BLINK_AT, 1}})},
                              {DISPLAY, flags},
                              {HOME, flags},
                              // Both write-byte commands start where the block says.
                              {POS, flags},
                              {WRITE_BYTE, with(flags, {{DATA_AT, 'A'}})},
                              {WRITE_BYTE, b},
                              {POS, b},
                              {WRITE_BYTE, c},
                              {CLEAR, c},
                              {DISPLAY, with(c, {{BLINK_AT, 0}})},
                          }));
    // The last display command sent display 0, cursor 1 and blink 0, and the panel has to agree.
    fb_charpanel p;
    fb_charpanel_get(NODE, &p);
    EXPECT_EQ((std::vector<int>{p.display, p.cursor_on, p.blink}), (std::vector<int>{0, 1, 0}));
}

TEST_F(CharPanel, AWriteByteIsAPositionThenOneCommandPerByteOnOneDescriptor)
{
    EXPECT_EQ(pos(42), 0);
    EXPECT_EQ(write_byte("HEY"), 0);
    // The first open, command and close belong to pos(). The write-byte then sends its own
    // position command and three characters, which makes five commands in all.
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_CLOSE, FB_OPEN, FB_IOCTL, FB_IOCTL,
                              FB_IOCTL, FB_IOCTL, FB_CLOSE}));
    auto sent = commands();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[1].request, POS);
    EXPECT_EQ(sent[1].block[POSITION_AT], 42);
    EXPECT_EQ(events(NODE)[3].flags, WRITE_ONLY_NONBLOCK);
    EXPECT_EQ(jvm.calls(), (Calls{"GetStringUTFChars", "ReleaseStringUTFChars"}));
    EXPECT_EQ(shown(0), padded(""));
    // The second line starts at position 40, so 42 is its third column and two blanks come before
    // the text.
    EXPECT_EQ(shown(1), padded("  HEY"));
}

TEST_F(CharPanel, CharPanelOutWritesBothLinesOnOneDescriptorAndLeavesPosition40)
{
    // The 5 is the byte count of the second write. The text goes out through write(), not as
    // write-byte commands, with a position command before each line.
    EXPECT_EQ(out("HELLO", "WORLD"), 5);
    auto ev = events(NODE);
    ASSERT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_WRITE, FB_IOCTL, FB_WRITE, FB_CLOSE}));
    EXPECT_EQ(ev[0].flags, WRITE_ONLY_NONBLOCK);
    EXPECT_EQ(ev[1].data[POSITION_AT], 0);
    EXPECT_EQ(bytes(ev[2]), wire("HELLO"));
    EXPECT_EQ(ev[3].data[POSITION_AT], 40);
    EXPECT_EQ(bytes(ev[4]), wire("WORLD"));
    EXPECT_EQ(jvm.calls(), (Calls{"GetStringUTFChars", "GetStringUTFChars",
                                  "ReleaseStringUTFChars", "ReleaseStringUTFChars"}));
    EXPECT_EQ(shown(0), padded("HELLO"));
    EXPECT_EQ(shown(1), padded("WORLD"));

    // A write-byte with no position command between starts at 40.
    EXPECT_EQ(write_byte("J"), 0);
    // Commands 0 and 1 came from CharPanelOut, so number 2 is the position command of the
    // write-byte. Its character then replaces the W.
    EXPECT_EQ(commands().at(2).block[POSITION_AT], 40);
    EXPECT_EQ(shown(1), padded("JORLD"));
    // Long lines go out whole; what shows of them is the panel's affair.
    std::string longer(60, 'x');
    EXPECT_EQ(out(longer.c_str(), ""), 0);
    // Events 0 to 5 are the first CharPanelOut and 6 to 9 the write-byte. The third call opens at
    // 10 and sends its position at 11, which puts its first write at 12.
    EXPECT_EQ(events(NODE).at(12).count, 60u);
}

TEST_F(CharPanel, ResultsAreTheDriversAnswersAsTheyCome)
{
    struct Answer { long result; int err; };
    // Answers are used in order, one per ioctl or write; whatever is not scripted gets the panel's
    // own answer. For "AB" the three ioctls are position, A and B, and only the last one decides
    // the result. An earlier failure does not stop the call, so a refused first line can still end
    // in 3.
    const struct {
        const char *name;
        std::vector<Answer> ioctls, writes;
        std::function<jint(CharPanel &)> call;
        jint result;
    } cases[] = {
        {"only the second line's write counts", {{-1, EIO}, {-1, EIO}}, {{-1, EIO}, {3, 0}},
         [](CharPanel &t) { return t.out("HELLO", "WORLD"); }, 3},
        {"a refused second line", {}, {{5, 0}, {-1, EIO}},
         [](CharPanel &t) { return t.out("HELLO", "WORLD"); }, -1},
        {"an empty second line", {}, {},
         [](CharPanel &t) { return t.out("HELLO", ""); }, 0},
        {"a command's answer", {{7, 0}}, {}, [](CharPanel &t) { return t.clear(); }, 7},
        {"a refused command", {{-1, EIO}}, {}, [](CharPanel &t) { return t.blink(1); }, -1},
        {"the last character's answer", {{-1, EIO}, {-1, EIO}, {0, 0}}, {},
         [](CharPanel &t) { return t.write_byte("AB"); }, 0},
        {"a refused last character", {{0, 0}, {0, 0}, {-1, EIO}}, {},
         [](CharPanel &t) { return t.write_byte("AB"); }, -1},
        {"no character: the position's answer", {{5, 0}}, {},
         [](CharPanel &t) { return t.write_byte(""); }, 5},
        {"no character, refused position", {{-1, EIO}}, {},
         [](CharPanel &t) { return t.write_byte(""); }, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (auto a : c.ioctls)
            fb_script(NODE, FB_IOCTL, a.result, a.err, nullptr, 0);
        for (auto a : c.writes)
            fb_script(NODE, FB_WRITE, a.result, a.err, nullptr, 0);
        EXPECT_EQ(c.call(*this), c.result);
        EXPECT_EQ(fb_open_count(NODE), 0);
    }
    // An empty text sends the position command alone.
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_CLOSE}));
}

TEST_F(CharPanel, AnUnknownCommandGoesToTheDriverUnchangedWithTheBlock)
{
    init();
    // The LCD refuses it (ENOTTY), which comes back as -1.
    EXPECT_EQ(ioctol(0xC0FFBC09, nullptr), -1);
    EXPECT_EQ(commands(), (std::vector<Command>{{0xC0FFBC09, DEFAULTS}}));
    // A string given with a command other than write-byte makes no difference to what is sent.
    EXPECT_EQ(ioctol(CLEAR, "ignored"), 0);
    EXPECT_EQ(commands().at(1), (Command{CLEAR, DEFAULTS}));
}

TEST_F(CharPanel, AMissingNodeSendsNothingAndTheFieldsWaitForTheNextCommand)
{
    // Only the board is reset, not the library, because the test depends on the block surviving
    // the failed calls.
    fb_reset();
    EXPECT_EQ(cursor(1), -ENOENT);
    EXPECT_EQ(pos(5), -ENOENT);
    EXPECT_EQ(write_byte("A"), -ENOENT);
    EXPECT_EQ(out("X", "Y"), -ENOENT);
    EXPECT_EQ(ioctol(CLEAR, nullptr), -ENOENT);
    // The strings of a call that cannot open are not even read.
    EXPECT_EQ(jvm.calls(), (Calls{"GetStringUTFChars", "ReleaseStringUTFChars"}));

    // The node exists but grants no access, so the open fails with EACCES instead of ENOENT.
    fb_device_node(NODE, "charpanel", 0);
    EXPECT_EQ(home(), -EACCES);
    fb_reset();
    fb_device_node(NODE, "charpanel", FB_W);
    EXPECT_EQ(clear(), 0);
    EXPECT_EQ(ops(NODE), (Ops{FB_OPEN, FB_IOCTL, FB_CLOSE}));
    // The cursor and position were stored before their opens failed. The failed write-byte left no
    // data byte behind, and the failed CharPanelOut did not move the position from 5.
    EXPECT_EQ(commands(), (std::vector<Command>{
                              {CLEAR, with(DEFAULTS, {{CURSOR_AT, 1}, {POSITION_AT, 5}})}}));
}

TEST_F(CharPanel, WithoutAStringNothingIsSent)
{
    // The string is checked before the node is opened: no event at all is logged in this test, not
    // even an open.
    EXPECT_EQ(ioctol(WRITE_BYTE, nullptr), -EINVAL);
    EXPECT_EQ(write_byte(jstring{}), -EINVAL);
    EXPECT_TRUE(jvm.calls().empty());
    // Makes the next GetStringUTFChars fail with an exception pending. Nothing was handed out, so
    // there is nothing to release and TearDown still finds none outstanding.
    jvm.fail_next_chars();
    EXPECT_EQ(write_byte("LOST"), -EINVAL);
    EXPECT_TRUE(jvm.exception_pending());
    EXPECT_TRUE(events(NODE).empty());
}

TEST_F(CharPanel, CharPanelOutShowsBothNewLinesOrLeavesThePanelAsItWas)
{
    // Both strings must be in hand before the first position command goes out, or the panel would
    // end up with one new line and one old. A first string already obtained is released when the
    // second fails.
    const struct {
        const char *name;
        bool null_first, null_second, fail_first, fail_second;
        Calls calls;
    } cases[] = {
        {"null first", true, false, false, false, {}},
        {"null second", false, true, false, false, {"GetStringUTFChars", "ReleaseStringUTFChars"}},
        // With an exception pending the second string is not asked for.
        {"first unobtainable", false, false, true, false, {"GetStringUTFChars"}},
        {"second unobtainable", false, false, false, true,
         {"GetStringUTFChars", "GetStringUTFChars", "ReleaseStringUTFChars"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        ASSERT_EQ(out("OLD 1", "OLD 2"), 5);
        // Marks where the second call's events begin, as the log already holds those that wrote
        // the old lines.
        size_t before = events(NODE).size();
        // A separate environment keeps its call list free of the setup's string calls and keeps
        // the pending exception away from the fixture's jvm.
        testkit::Jvm vm;
        jstring first = c.null_first ? nullptr : vm.string("NEW 1");
        jstring second = c.null_second ? nullptr : vm.string("NEW 2");
        // The argument is how many fetches succeed before the failing one: 0 fails the first
        // string, 1 the second.
        if (c.fail_first || c.fail_second)
            vm.fail_next_chars(c.fail_second ? 1 : 0);
        jint r = out_(vm.env(), vm.thiz(), first, second);
        EXPECT_EQ(r, -EINVAL);
        auto ev = events(NODE);
        // Exactly an open and a close: the node is opened before the strings are fetched, and it
        // is closed again on failure.
        ASSERT_EQ(ev.size(), before + 2);
        EXPECT_EQ(ev[before].op, FB_OPEN);
        EXPECT_EQ(ev[before + 1].op, FB_CLOSE);
        EXPECT_EQ(vm.calls(), c.calls);
        EXPECT_EQ(vm.outstanding(), 0);
        EXPECT_EQ(vm.exception_pending(), c.fail_first || c.fail_second);
        EXPECT_EQ(shown(0), padded("OLD 1"));
        EXPECT_EQ(shown(1), padded("OLD 2"));
    }
}

TEST_F(CharPanel, TextBeyondAsciiGoesOutAsItsModifiedUtf8Bytes)
{
    // In modified UTF-8 a character beyond U+FFFF is sent as two surrogates of three bytes each,
    // so U+1F600 takes six. The last text needs its explicit length because the zero in it would
    // otherwise end it after the A.
    const std::u16string texts[] = {
        u"\u00e9",
        u"Gr\u00fc\u00dfe \u20ac5",
        u"\U0001F600",
        std::u16string(u"A\0B", 3),
    };
    for (const auto &text : texts) {
        std::string utf = testkit::modified_utf8(text);
        SCOPED_TRACE(utf);
        fresh();
        EXPECT_EQ(write_byte(jvm.string(text)), 0);
        auto sent = commands();
        ASSERT_EQ(sent.size(), utf.size() + 1);
        for (size_t i = 0; i < utf.size(); i++)
            EXPECT_EQ(sent[i + 1].block[DATA_AT], static_cast<uint8_t>(utf[i]));
        EXPECT_EQ(out(jvm.string(text), jvm.string(text)), static_cast<jint>(utf.size()));
        auto ev = events(NODE);
        // The last event is the close, so the one before it is the write of the second line.
        EXPECT_EQ(bytes(ev[ev.size() - 2]), wire(utf));
    }
    // Pins the helper that the loop relies on: an embedded zero becomes C0 80, so the text
    // contains no zero byte that could cut it short.
    EXPECT_EQ(wire(testkit::modified_utf8(std::u16string(u"A\0B", 3))),
              (std::vector<uint8_t>{0x41, 0xC0, 0x80, 0x42}));
}

} // namespace
