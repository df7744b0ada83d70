// boardcheck against a board root of real nodes and files in a private
// tmpfs (what stat and the file checks see), with the emulated board
// serving the opens of its nodes, so no host driver is ever opened.  Runs
// that open see the root as the board would: in a child chrooted there.
// Runs under --root look at it from outside and must open nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "boardcheck.h"
#include "testkit.h"

namespace {

struct Node {
    const char *path;
    int flags;
    unsigned major;
};

// The board's nodes with the flags their libraries open them with.
const Node NODES[] = {
    {"/dev/corelamp", O_WRONLY, 247},
    {"/dev/buzzer", O_WRONLY, 240},
    {"/dev/togglebank", O_RDONLY, 241},
    {"/dev/segment", O_RDWR | O_SYNC, 242},
    {"/dev/boarddigit", O_RDWR | O_SYNC, 243},
    {"/dev/pixelgrid", O_RDWR | O_SYNC, 244},
    {"/dev/proximity", O_RDONLY, 245},
    {"/dev/charpanel", O_WRONLY | O_NONBLOCK, 246},
    {"/dev/magsense_sensor", O_RDWR, 239},
};
constexpr char CAL[] = "/etc/compass_cal_data.txt";
// What boardcheck names as the LED node's start-up on this build.
#ifdef __arm__
constexpr char START[] = "corelamp-start";
#else
constexpr char START[] = "corelamp-start.sh";
#endif
constexpr unsigned DAT = 0x244;  // the LED port's data register

struct Result {
    int status;
    std::string out;
    bool has(const std::string &s) const { return out.find(s) != std::string::npos; }
};

class BoardCheck : public ::testing::Test {
public:
    testkit::World world;
    std::string root;
    std::string devices_extra;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for device nodes in a private tmpfs";
        // Once per process: mounts made here stay in this process.
        static const bool isolated =
            unshare(CLONE_NEWNS) == 0 &&
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
        ASSERT_TRUE(isolated) << "no private mount namespace";
        char dir[] = "/tmp/bcXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0);
        umask(0);
        for (const char *d : {"/dev", "/etc", "/proc"})
            ASSERT_EQ(mkdir(at(d).c_str(), 0755), 0);
    }

    void TearDown() override
    {
        if (root.empty())
            return;
        umount2(at("/etc").c_str(), MNT_DETACH);
        umount2(root.c_str(), MNT_DETACH);
        rmdir(root.c_str());
    }

    std::string at(const std::string &path) const { return root + path; }

    void mknode(const char *path, mode_t mode, dev_t dev = 0)
    {
        unlink(at(path).c_str());
        ASSERT_EQ(mknod(at(path).c_str(), mode, dev), 0) << path;
    }

    void write_file(const char *path, const std::string &text, mode_t mode = 0644)
    {
        unlink(at(path).c_str());
        FILE *f = fopen(at(path).c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(chmod(at(path).c_str(), mode), 0);
    }

    void devices(const std::string &lamp = "247 CORE LAMP")
    {
        std::string t = "Character devices:\n  1 mem\n";
        for (const Node &n : NODES)
            if (n.major != 247)
                t += std::to_string(n.major) + " " + (n.path + 5) + "\n";
        if (!lamp.empty())
            t += lamp + "\n";
        write_file("/proc/devices", t + devices_extra + "\nBlock devices:\n  7 loop\n247 blk\n");
    }

    // Everything the app needs, each node also served by the emulated board.
    void good_board()
    {
        // The emulated board backs each descriptor with a null device.
        mknode("/dev/null", S_IFCHR | 0666, makedev(1, 3));
        for (const Node &n : NODES) {
            mknode(n.path, S_IFCHR | 0666, makedev(n.major, 0));
            if (n.major == 247)
                ASSERT_EQ(fb_corelamp_node(n.path, 0), 0);
            else
                ASSERT_EQ(fb_node(n.path, FB_RW), 0);
        }
        ASSERT_EQ(fb_module_load(), 0);
        devices();
        write_file(CAL, "12 ffffffee 0 100 ffff8000", 0666);
    }

    // In-process, looking at the root from outside.
    Result run_root(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"boardcheck", "--root", root});
        return call(args);
    }

    static Result call(std::vector<std::string> args)
    {
        if (args.empty() || args[0] != "boardcheck")
            args.insert(args.begin(), "boardcheck");
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        int status = boardcheck_main(static_cast<int>(args.size()), argv.data(), out);
        fclose(out);
        Result r{status, std::string(buf, len)};
        free(buf);
        return r;
    }

    // On the board: a child chrooted into the root, as root or as the
    // app's ids; the emulated board serves the nodes' opens there.
    Result run(const std::vector<std::string> &args, bool as_app = false)
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            if (chroot(root.c_str()) || chdir("/"))
                _exit(97);
            if (as_app && (setgroups(0, nullptr) || setgid(65534) || setuid(65534)))
                _exit(99);
            Result r = call(args);
            if (write(p[1], r.out.data(), r.out.size()) < 0)
                _exit(98);
            _exit(r.status);
        }
        close(p[1]);
        std::string out;
        char b[4096];
        ssize_t n;
        while ((n = read(p[0], b, sizeof b)) > 0)
            out.append(b, static_cast<size_t>(n));
        close(p[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    }

    Result run_as_app(const std::vector<std::string> &args) { return run(args, true); }

    std::string line_of(const Result &r, const std::string &part) const
    {
        size_t at = r.out.find(part);
        if (at == std::string::npos)
            return "";
        size_t b = r.out.rfind('\n', at);
        b = b == std::string::npos ? 0 : b + 1;
        return r.out.substr(b, r.out.find('\n', at) - b);
    }
};

TEST_F(BoardCheck, AGoodBoardPassesAndNothingIsOpenedUnasked)
{
    good_board();
    fb_set_gpio(DAT, 0xFF);
    Result r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("boardcheck: everything the app needs is there\n")) << r.out;
    EXPECT_FALSE(r.has("FAIL")) << r.out;
    EXPECT_TRUE(r.has("major 247 is the corelamp module")) << r.out;
    EXPECT_TRUE(r.has("drives all eight LEDs low (off)")) << r.out;
    for (const Node &n : NODES)
        EXPECT_TRUE(testkit::events(n.path).empty()) << n.path;
    EXPECT_EQ(fb_gpio(DAT), 0xFFu);
}

TEST_F(BoardCheck, OpenTriesEachNodeOnceWithItsLibrarysFlags)
{
    good_board();
    fb_set_gpio(DAT, 0xFF);
    Result r = run({"--open"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const Node &n : NODES) {
        SCOPED_TRACE(n.path);
        auto ev = testkit::events(n.path);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].op, FB_OPEN);
        EXPECT_EQ(ev[0].flags, n.flags);
        EXPECT_EQ(ev[1].op, FB_CLOSE);
        EXPECT_EQ(fb_open_count(n.path), 0);
    }
    // What the help says the LED open does, it does.
    EXPECT_EQ(fb_gpio(DAT), 0x00u);
}

// The start-up's name, and ROOT, in an expected line.
std::string expand(std::string want, const std::string &root)
{
    for (size_t p; (p = want.find("START")) != std::string::npos;)
        want.replace(p, 5, START);
    for (size_t p; (p = want.find("ROOT")) != std::string::npos;)
        want.replace(p, 4, root);
    return want;
}

TEST_F(BoardCheck, EachBrokenNodeIsNamedWithWhatToDo)
{
    const struct {
        const char *what;
        std::function<void(BoardCheck &)> breakit;
        const char *line;
    } cases[] = {
        {"LED node missing", [](BoardCheck &t) { unlink(t.at("/dev/corelamp").c_str()); },
         "FAIL  /dev/corelamp (LEDs): missing: run START, which makes it"},
        {"buzzer node missing", [](BoardCheck &t) { unlink(t.at("/dev/buzzer").c_str()); },
         "FAIL  /dev/buzzer (buzzer): missing: it must be the character device of the buzzer "
         "driver, which libbuzzer opens write-only"},
        {"a file in its place", [](BoardCheck &t) { t.write_file("/dev/buzzer", "", 0666); },
         "FAIL  /dev/buzzer (buzzer): is a regular file, not a character device: it must be "
         "the character device of the buzzer driver"},
        // Opening a FIFO would wait for a writer: it must not be opened.
        {"a FIFO in its place", [](BoardCheck &t) { t.mknode("/dev/togglebank", S_IFIFO | 0666); },
         "FAIL  /dev/togglebank (DIP switches): is a FIFO, not a character device: it must be "
         "the character device of the DIP switches driver, which libtogglebank opens read-only"},
        {"a block device 247:0",
         [](BoardCheck &t) { t.mknode("/dev/corelamp", S_IFBLK | 0666, makedev(247, 0)); },
         "FAIL  /dev/corelamp (LEDs): is a block device, not a character device: "
         "remove it and run START"},
        {"the wrong major", [](BoardCheck &t) { t.mknode("/dev/corelamp", S_IFCHR | 0666, makedev(10, 3)); },
         "FAIL  /dev/corelamp (LEDs): is character device 10:3, not major 247: "
         "remove it and run START"},
        {"no access for the app", [](BoardCheck &t) { chmod(t.at("/dev/corelamp").c_str(), 0644); },
         "FAIL  /dev/corelamp (LEDs): mode 0644 (owner 0, group 0) does not let the app "
         "open it write-only: make the node writable for the app (chmod o+w /dev/corelamp, "
         "or run START)"},
        {"read access missing for a reading node",
         [](BoardCheck &t) { chmod(t.at("/dev/magsense_sensor").c_str(), 0662); },
         "make the node readable and writable for the app (chmod o+rw"},
        {"no driver for its major",
         [](BoardCheck &t) { t.mknode("/dev/proximity", S_IFCHR | 0666, makedev(200, 1)); },
         "FAIL  /dev/proximity (proximity sensor): no driver is registered for major 200: "
         "load the proximity sensor driver"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fb_reset();
        good_board();
        c.breakit(*this);
        Result r = run({"--open"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has(expand(c.line, ""))) << r.out;
        EXPECT_TRUE(r.has("boardcheck: 1 problem\n")) << r.out;
    }
}

// As root a mode the app cannot pass is a problem even though root's own
// open succeeds; the two lines say why they differ.
TEST_F(BoardCheck, AsRootTheModesAreJudgedForAnAppThatOwnsNothing)
{
    good_board();
    ASSERT_EQ(chmod(at("/dev/buzzer").c_str(), 0600), 0);
    Result r = run({"--open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("note  as root: root opens and writes anything, so the modes are "
                      "judged for an app that owns nothing and is in no group but one given "
                      "with --app-group\n")) << r.out;
    EXPECT_TRUE(r.has("FAIL  /dev/buzzer (buzzer): mode 0600 (owner 0, group 0) does not let "
                      "the app open it write-only")) << r.out;
    EXPECT_TRUE(r.has("ok    /dev/buzzer (buzzer): the app's open (write-only) succeeds as root "
                      "(root passes the mode check; the app does not, see above)\n")) << r.out;
    // Where the mode lets the app in, root's open needs no such word.
    EXPECT_TRUE(r.has("ok    /dev/togglebank (DIP switches): the app's open (read-only) "
                      "succeeds\n")) << r.out;
    EXPECT_FALSE(run_as_app({"--open"}).has("as root")) << r.out;
}

TEST_F(BoardCheck, TheLedModuleNotLoadedHeldOrItsMajorTaken)
{
    good_board();

    fb_module_unload();
    devices("");
    Result r = run({"--open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has(expand("major 247 is not registered: the corelamp module is not loaded; "
                             "run START", ""))) << r.out;
    EXPECT_TRUE(r.has(expand("the app's open (write-only) fails: No such device or address: "
                             "no driver behind the node; run START", ""))) << r.out;

    devices("247 macvtap");
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("major 247 belongs to \"macvtap\", so the corelamp module cannot load; "
                      "free the major")) << r.out;

    // A driver's name from an image cannot steer the terminal.
    devices("247 evil\x1b]0;owned\x07\x1b[2J");
    r = run_root({});
    EXPECT_TRUE(r.has("major 247 belongs to \"evil?]0;owned??[2J\"")) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

    fb_module_load();
    devices();
    int holder = open("/dev/corelamp", O_WRONLY);
    ASSERT_GE(holder, 0);
    r = run({"--open"});
    close(holder);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("fails: Device or resource busy: another process holds the LED node"))
        << r.out;
}

TEST_F(BoardCheck, AnOpenRefusedDespiteTheModeIsAProblem)
{
    good_board();
    fb_remove("/dev/togglebank");
    fb_node("/dev/togglebank", 0);
    Result r = run({"--open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("(DIP switches): the app's open (read-only) fails: Permission denied")) << r.out;
}

TEST_F(BoardCheck, TheAppsGroupCountsWhereTheAppIsInIt)
{
    good_board();
    ASSERT_EQ(chown(at("/dev/corelamp").c_str(), 0, 1234), 0);
    ASSERT_EQ(chmod(at("/dev/corelamp").c_str(), 0660), 0);
    EXPECT_EQ(run({}).status, 1);
    EXPECT_EQ(run({"--app-group", "99"}).status, 1);
    EXPECT_EQ(run({"--app-group", "1234"}).status, 0);
    // The group's bits rule its members even where others may more.
    ASSERT_EQ(chmod(at("/dev/corelamp").c_str(), 0606), 0);
    EXPECT_EQ(run({"--app-group", "1234"}).status, 1);
}

TEST_F(BoardCheck, RunAsTheAppItsOwnOpensDecide)
{
    good_board();
    // Only the node's owner, the app's uid here, may open it.
    ASSERT_EQ(chown(at("/dev/buzzer").c_str(), 65534, 0), 0);
    ASSERT_EQ(chmod(at("/dev/buzzer").c_str(), 0600), 0);
    EXPECT_EQ(run({"--open"}).status, 1);
    Result r = run_as_app({"--open"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("note  /dev/buzzer (buzzer): mode 0600")) << r.out;
    // /etc refuses the app new files; the file itself is writable.
    EXPECT_TRUE(r.has("the app can rewrite it in place")) << r.out;
    ASSERT_EQ(chmod(at(CAL).c_str(), 0644), 0);
    r = run_as_app({"--open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("the app cannot rewrite it")) << r.out;
    // A directory the app may write, judged without making a file there.
    ASSERT_EQ(chown(at("/etc").c_str(), 65534, 0), 0);
    r = run_as_app({"--open"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("the app can rewrite it: /etc lets it create a new file")) << r.out;
    ASSERT_EQ(chown(at("/etc").c_str(), 0, 0), 0);
}

TEST_F(BoardCheck, TheCalibrationFileIsReadAndRewrittenAsTheLibraryDoes)
{
    const struct {
        const char *what;
        const char *text;  // nullptr: no file
        mode_t file, dir;
        int status;
        const char *line;
    } cases[] = {
        {"missing, /etc closed", nullptr, 0, 0755, 1, "FAIL  /etc/compass_cal_data.txt "
         "(compass calibration): missing: headings fail until a calibration is stored"},
        {"missing, /etc closed", nullptr, 0, 0755, 1, "the app cannot create it: /etc refuses "
         "new files; create it ahead for the app's group, mode 0660 (chown 0:APP-GID "
         "/etc/compass_cal_data.txt; chmod 0660 /etc/compass_cal_data.txt): the library then "
         "rewrites it in place and needs no new file"},
        // Another app of the group could rename over any file there.
        {"missing, /etc the app's group's", nullptr, 0, 0775, 1, "FAIL  /etc/compass_cal_data.txt "
         "(compass calibration): /etc is writable by its group 1234 and not sticky: any app in "
         "that group can replace the files there, root's too, and the new file while a "
         "calibration writes it; chmod g-w /etc and create it ahead for the app's group, "
         "mode 0660"},
        {"cut short", "12 ffffffee 0", 0666, 0755, 1, "reads as 3 of its five values"},
        {"not hexadecimal", "one two", 0666, 0755, 1, "reads as 0 of its five values"},
        {"empty", "", 0666, 0755, 1, "reads as 0 of its five values"},
        {"split by line ends", "1\n2   3\n\t4\n5\n", 0666, 0755, 0, "ok    /etc/"
         "compass_cal_data.txt (compass calibration): reads as five values"},
        {"unreadable for the app", "1 2 3 4 5", 0660, 0755, 1, "does not let the app read it: "
         "make it readable for the app (chmod o+r /etc/compass_cal_data.txt)"},
        {"unwritable", "1 2 3 4 5", 0644, 0755, 1, "FAIL  /etc/compass_cal_data.txt (compass "
         "calibration): the app cannot rewrite it: /etc refuses new files and the file is "
         "not writable; give it to the app's group, mode 0660 (chown 0:APP-GID "
         "/etc/compass_cal_data.txt"},
        {"in place only", "1 2 3 4 5", 0666, 0755, 0, "ok    /etc/compass_cal_data.txt "
         "(compass calibration): the app can rewrite it in place"},
        {"/etc the app's group's", "1 2 3 4 5", 0644, 0775, 1, "/etc is writable by its group "
         "1234 and not sticky"},
        // Any app could replace root's files there.
        {"world-writable /etc", "1 2 3 4 5", 0666, 0777, 1, "FAIL  /etc/compass_cal_data.txt "
         "(compass calibration): /etc is writable by every user and not sticky: any app can "
         "replace the files there, root's too; chmod o-w /etc and create it ahead for the "
         "app's group, mode 0660"},
        {"world-writable /etc, no file", nullptr, 0, 0777, 1, "/etc is writable by every user "
         "and not sticky"},
        // Where others may not remove a file, the rename may not replace it.
        {"sticky /etc", "1 2 3 4 5", 0644, 01777, 1, "the app cannot rewrite it"},
        {"sticky /etc of the app's group", "1 2 3 4 5", 0666, 01775, 0, "the app can rewrite it "
         "in place"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fb_reset();
        good_board();
        unlink(at(CAL).c_str());
        if (c.text)
            write_file(CAL, c.text, c.file);
        ASSERT_EQ(chmod(at("/etc").c_str(), c.dir), 0);
        // Group 1234 is the app's where --app-group says so.
        ASSERT_EQ(chown(at("/etc").c_str(), 0, 1234), 0);
        Result r = run({"--open", "--app-group", "1234"});
        std::string want = expand(c.line, "");
        for (size_t p; (p = want.find("APP-GID")) != std::string::npos;)
            want.replace(p, 7, "1234");
        EXPECT_TRUE(r.has(want)) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out;
        // Judged without making a file: /etc is as it was.
        struct stat st;
        EXPECT_EQ(stat(at(CAL).c_str(), &st) == 0, c.text != nullptr);
        EXPECT_EQ(std::system(("test -z \"$(ls -A " + at("/etc") + " | grep -v compass)\"").c_str()), 0);
    }
}

// Swapped for a FIFO, a link or a node, the file is never waited on or
// read through: one open without following links, then fstat.
TEST_F(BoardCheck, TheCalibrationFileIsOnlyReadWhereItIsAFile)
{
    good_board();
    const std::string cal = at(CAL);
    write_file("/etc/target", "1 2 3 4 5", 0666);
    const struct {
        const char *what;
        std::function<void()> make;
        const char *line;
    } cases[] = {
        {"a FIFO", [&] { unlink(cal.c_str()); mkfifo(cal.c_str(), 0666); },
         "is a FIFO, not a file: remove it and create it ahead"},
        {"a link to a file", [&] { unlink(cal.c_str()); symlink("target", cal.c_str()); },
         "is a symbolic link, not a file"},
        {"a node", [&] { mknode(CAL, S_IFCHR | 0666, makedev(1, 3)); },
         "is a character device, not a file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        Result r = run({"--open"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.has(c.line)) << r.out;
        EXPECT_FALSE(r.has("reads as")) << r.out;
    }
}

// What the failures advise passes: the file made ahead for the app's
// group, 0660, in an /etc that takes no new files; judged from the modes
// as root and by the app's own access as the app.
TEST_F(BoardCheck, TheAdvisedSafeSetUpPasses)
{
    good_board();
    ASSERT_EQ(chown(at(CAL).c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(at(CAL).c_str(), 0660), 0);
    for (bool as_app : {false, true}) {
        SCOPED_TRACE(as_app ? "as the app" : "as root");
        Result r = run({"--open", "--app-group", "65534"}, as_app);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.has("reads as five values")) << r.out;
        EXPECT_TRUE(r.has("the app can rewrite it in place")) << r.out;
    }
}

// An /etc the app's group may write lets another app of that group rename
// over the calibration file, or swap the library's new file during its
// pause: a failure as root (from --app-group) and as the app (its own
// access), unless the directory is sticky.
TEST_F(BoardCheck, AnEtcTheAppsGroupMayWriteFailsUnlessSticky)
{
    good_board();
    const struct {
        const char *what;
        uid_t owner;
        mode_t dir;
        bool fails;
    } cases[] = {
        {"root's, the group's to write", 0, 0775, true},
        {"the app's own, its group's to write too", 65534, 0775, true},
        {"root's, the group's to write, sticky", 0, 01775, false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(chown(at("/etc").c_str(), c.owner, 65534), 0);
        ASSERT_EQ(chmod(at("/etc").c_str(), c.dir), 0);
        for (bool as_app : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (as_app ? ", as the app" : ", as root"));
            Result r = run({"--open", "--app-group", "65534"}, as_app);
            EXPECT_EQ(r.status, c.fails ? 1 : 0) << r.out;
            EXPECT_EQ(r.has("FAIL  /etc/compass_cal_data.txt (compass calibration): /etc is "
                            "writable by its group 65534 and not sticky: any app in that group "
                            "can replace the files there"),
                      c.fails) << r.out;
        }
    }
    ASSERT_EQ(chown(at("/etc").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(at("/etc").c_str(), 0755), 0);
}

// Swapped for a FIFO between a look and the read, the file must not hold
// the check: a swapper renames a file and a FIFO over it in turn while
// the check runs again and again, each run under an alarm.
TEST_F(BoardCheck, ACalibrationFileSwappedForAFifoNeverHangsTheCheck)
{
    good_board();
    // At most RUNS checks or BUDGET_S seconds of them, whichever ends
    // first: under emulation (qemu-arm) a check is many times slower.
    constexpr int RUNS = 1000;
    constexpr auto BUDGET_S = std::chrono::seconds(10);
    const std::string cal = at(CAL), file = at("/etc/new-file"), fifo = at("/etc/new-fifo");
    pid_t swapper = fork();
    if (swapper == 0) {
        for (;;) {
            int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || write(fd, "1 2 3 4 5", 9) != 9 || close(fd) ||
                rename(file.c_str(), cal.c_str()) || mkfifo(fifo.c_str(), 0666) ||
                rename(fifo.c_str(), cal.c_str()))
                _exit(1);
        }
    }
    pid_t checker = fork();
    if (checker == 0) {
        alarm(60);
        const auto end = std::chrono::steady_clock::now() + BUDGET_S;
        for (int i = 0; i < RUNS && std::chrono::steady_clock::now() < end; i++)
            call({"--root", root, "--quiet"});
        _exit(0);
    }
    // The parent is the judge of a hang too: under qemu-arm a child may
    // never see its alarm, while SIGKILL always ends it.
    int st = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (waitpid(checker, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(checker, SIGKILL);
            waitpid(checker, &st, 0);
            break;
        }
        usleep(10000);
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
        << "the check hung on a FIFO within " << RUNS << " runs (status " << st << ")";
}

// The library's own temporary file, left by a calibration cut short.
TEST_F(BoardCheck, AStaleTemporaryFileOrASecondNameIsReported)
{
    good_board();
    write_file("/etc/compass_cal_data.txt.new", "1 2", 0666);
    Result r = run({});
    EXPECT_TRUE(r.has("note  /etc/compass_cal_data.txt (compass calibration): "
                      "/etc/compass_cal_data.txt.new is left from a calibration cut short "
                      "(a regular file); it is never read, and the next calibration removes "
                      "it")) << r.out;
    // Another name for the file: the library will not rewrite it in place.
    ASSERT_EQ(link(at(CAL).c_str(), at("/etc/other").c_str()), 0);
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("the app cannot rewrite it: /etc refuses new files and the file has 2 "
                      "names (hard links)")) << r.out;
}

TEST_F(BoardCheck, ACalibrationFileOnAReadOnlyFileSystemOrNotAFile)
{
    good_board();
    ASSERT_EQ(mount("tmpfs", at("/etc").c_str(), "tmpfs", 0, "mode=0775"), 0);
    write_file(CAL, "1 2 3 4 5", 0666);
    ASSERT_EQ(mount("none", at("/etc").c_str(), "none", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    Result r = run({"--open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("/etc is on a read-only file system: the app can neither "
                      "rewrite it; remount it read-write")) << r.out;
    umount2(at("/etc").c_str(), MNT_DETACH);

    unlink(at(CAL).c_str());
    ASSERT_EQ(mkdir(at(CAL).c_str(), 0777), 0);
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("is a directory, not a file")) << r.out;
}

TEST_F(BoardCheck, TheSerialDeviceNamedIsCheckedAsATerminal)
{
    good_board();
    // A real terminal from a devpts of the test's own under the root.
    ASSERT_EQ(mkdir(at("/dev/pts").c_str(), 0755), 0);
    ASSERT_EQ(mount("devpts", at("/dev/pts").c_str(), "devpts", 0,
                    "newinstance,mode=0666,ptmxmode=0666"), 0);
    int master = open(at("/dev/pts/ptmx").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(unlockpt(master), 0);
    int n = -1;
    ASSERT_EQ(ioctl(master, TIOCGPTN, &n), 0);
    const std::string tty = "/dev/pts/" + std::to_string(n);
    struct stat pts;
    ASSERT_EQ(stat(at(tty).c_str(), &pts), 0);
    devices_extra = std::to_string(major(pts.st_rdev)) + " pts\n";
    devices();
    mknode("/dev/ttyS2", S_IFCHR | 0666, makedev(1, 3));  // opens, no terminal

    Result r = run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("skip  serial port: none named")) << r.out;

    r = run({"--open", tty});
    umount2(at("/dev/pts").c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has(tty + " (serial port): the app's open (read-write, not as "
                      "the controlling terminal) succeeds; it is a terminal")) << r.out;

    r = run({"--open", "/dev/ttyS2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("opens, but is not a terminal: the app's line settings would not take"))
        << r.out;

    r = run({"/dev/ttyS3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.has("/dev/ttyS3 (serial port): missing: it must be the character device of "
                      "the serial port driver, which libSerialLine opens read-write")) << r.out;
    close(master);
}

TEST_F(BoardCheck, QuietPrintsOnlyTheProblems)
{
    good_board();
    Result r = run({"--quiet", "--open"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    unlink(at("/dev/pixelgrid").c_str());
    r = run({"--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FAIL  /dev/pixelgrid (dot-matrix): missing: it must be the character "
                     "device of the dot-matrix driver, which libpixelgrid opens read-write, "
                     "synchronous\n");
}

// Under --root the image's nodes are never opened here, and its links are
// taken inside the root: a link out to this machine's nodes, one climbing
// out with "..", a node of another device.
TEST_F(BoardCheck, UnderRootNothingIsOpenedAndNoLinkLeadsOut)
{
    good_board();
    fb_set_gpio(DAT, 0xFF);
    // The same paths under the root, served too, so any open would show.
    for (const Node &n : NODES)
        ASSERT_EQ(fb_node(at(n.path).c_str(), FB_RW), 0);
    fb_node("/dev/null", FB_RW);
    fb_node("/dev/zero", FB_RW);
    unlink(at("/dev/null").c_str());
    unlink(at("/dev/buzzer").c_str());
    ASSERT_EQ(symlink("/dev/null", at("/dev/buzzer").c_str()), 0);
    // A link's target is the image's text too: shown without its escapes.
    unlink(at("/dev/charpanel").c_str());
    ASSERT_EQ(symlink("\x1b[2J\x1b]0;x\x07", at("/dev/charpanel").c_str()), 0);
    unlink(at("/dev/togglebank").c_str());
    ASSERT_EQ(symlink("../../../../../../dev/zero", at("/dev/togglebank").c_str()), 0);
    mknode("/dev/segment", S_IFCHR | 0666, makedev(1, 3));
    // The board's /etc is a link to /system/etc: followed inside the root.
    ASSERT_EQ(mkdir(at("/system").c_str(), 0755), 0);
    ASSERT_EQ(rename(at("/etc").c_str(), at("/system/etc").c_str()), 0);
    ASSERT_EQ(symlink("/system/etc", at("/etc").c_str()), 0);

    Result r = run_root({"--open"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.has(expand("note  ROOT/dev/buzzer (buzzer): a symbolic link, taken inside "
                             "ROOT as the board would: ROOT/dev/null\n"
                             "FAIL  ROOT/dev/buzzer (buzzer): missing", root))) << r.out;
    EXPECT_TRUE(r.has(expand("ROOT as the board would: ROOT/dev/zero\n"
                             "FAIL  ROOT/dev/togglebank (DIP switches): missing", root))) << r.out;
    EXPECT_TRUE(r.has(expand("ok    ROOT/dev/segment (segment display): character device 1:3",
                             root))) << r.out;
    EXPECT_TRUE(r.has(expand("skip  ROOT/dev/segment (segment display): not opened under "
                             "--root: the node would reach this machine's driver, not the "
                             "board's", root))) << r.out;
    EXPECT_FALSE(r.has("succeeds")) << r.out;
    EXPECT_TRUE(r.has(expand("as the board would: ROOT/dev/?[2J?]0;x?\n", root))) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(r.has(expand("ok    ROOT/etc/compass_cal_data.txt (compass calibration): "
                             "reads as five values", root))) << r.out;
    for (const char *p : {"/dev/null", "/dev/zero"})
        EXPECT_TRUE(testkit::events(p).empty()) << p;
    for (const Node &n : NODES) {
        EXPECT_TRUE(testkit::events(n.path).empty()) << n.path;
        EXPECT_TRUE(testkit::events(at(n.path).c_str()).empty()) << n.path;
    }
    EXPECT_EQ(fb_gpio(DAT), 0xFFu);
    unlink(at("/etc").c_str());
    ASSERT_EQ(rename(at("/system/etc").c_str(), at("/etc").c_str()), 0);

    // Not even the image's /proc/devices is opened where it is a node.
    mknode("/proc/devices", S_IFCHR | 0666, makedev(1, 5));
    ASSERT_EQ(fb_node(at("/proc/devices").c_str(), FB_RW), 0);
    r = run_root({"--open"});
    EXPECT_TRUE(r.has(expand("skip  ROOT/dev/corelamp (LEDs): no ROOT/proc/devices", root)))
        << r.out;
    EXPECT_TRUE(testkit::events(at("/proc/devices").c_str()).empty());
}

TEST_F(BoardCheck, UsageErrorsSayWhatIsWrongAndEndWithStatusTwo)
{
    const std::string missing = root + "/nonexistent";
    const std::string longest(5000, 'x'), almost(4080, 'y');
    const struct {
        std::vector<std::string> args;
        std::string said;
    } wrong[] = {
        {{"--bogus"}, "boardcheck: unknown option '--bogus'\n"},
        {{"/dev/ttyS1", "/dev/ttyS2"}, "one serial device only, not also '/dev/ttyS2'"},
        {{"--app-group", "staff"}, "--app-group takes a numeric group id, not 'staff'"},
        {{"--app-group"}, "--app-group needs a group id"},
        {{"--root"}, "--root needs a directory"},
        {{"--root", missing}, "boardcheck: --root " + missing + ": No such file or directory\n"},
        {{"--root", "/etc/passwd"}, "--root /etc/passwd is not a directory"},
        {{"--root", longest}, "--root is longer than a path can be"},
        {{"--root", "/" + almost}, "--root is longer than a path can be"},
        {{"--root", root, "relative/tty"}, "under --root the serial device is named by its path"},
        {{longest}, "the serial device's name is longer than a path can be"},
    };
    for (const auto &w : wrong) {
        SCOPED_TRACE(w.args[0]);
        testing::internal::CaptureStderr();
        Result r = call(w.args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(err.find(w.said), std::string::npos) << err;
        EXPECT_EQ(err.find("boardcheck: "), 0u) << err;
    }
    Result r = call({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.has("/dev/corelamp (LEDs): the module drives all eight LEDs low")) << r.out;
    for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
        end = r.out.find('\n', at);
        EXPECT_LE(end - at, 80u) << r.out.substr(at, end - at);
    }
}

#ifdef BOARDCHECK_BINARY
// The program itself needs nothing beside it: it runs in a root that
// holds only itself, as in a bare VM or on the board.
TEST_F(BoardCheck, TheProgramRunsAloneInAnEmptyRoot)
{
    std::string copy = "cp " BOARDCHECK_BINARY " " + at("/boardcheck");
    ASSERT_EQ(std::system(copy.c_str()), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        if (chroot(root.c_str()) || chdir("/"))
            _exit(99);
        execl("/boardcheck", "boardcheck", "--quiet", static_cast<char *>(nullptr));
        _exit(98);
    }
    close(p[1]);
    std::string out;
    char b[4096];
    for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;)
        out.append(b, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1) << out;
    EXPECT_TRUE(out.rfind(expand("FAIL  /dev/corelamp (LEDs): missing: run START, which makes "
                                 "it\n", ""), 0) == 0)
        << out;
}
#endif

} // namespace
