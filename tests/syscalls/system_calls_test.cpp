// Each native method, traced once by strace on real kernel nodes, makes
// the system calls of its table entry, in order, and no others; so do its
// floor and raw calls, or the benchmark would compare unlike work.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "every_method.h"

namespace {

// One line as the table writes it: numbers for flags and requests, a
// descriptor as <its path>, no padding before the result.
std::string normalised(std::string line)
{
    static const std::pair<std::regex, const char *> rules[] = {
        {std::regex(R"(\)\s+= )"), ") = "},
        {std::regex(R"(^openat\(-100<[^>]*>, )"), "open("},
        {std::regex(R"(-?\d+<([^>]*)>)"), "<$1>"},
        {std::regex(R"(/dev/pts/\d+)"), "/dev/pts/N"},
        {std::regex(R"(0x[0-9a-f]{9,})"), "ADDR"},
    };
    for (const auto &r : rules)
        line = std::regex_replace(line, r.first, r.second);
    return line;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

struct Traced {
    int status = -1; // strace's exit status: the driver's
    std::vector<std::string> window; // between the markers, normalised
    std::string raw;
};

// The method's own calls, or with "--floor" or "--raw" those of that side.
Traced trace(const std::string &method, const char *side = nullptr)
{
    char out[] = "/tmp/board-calls-XXXXXX";
    int fd = mkstemp(out);
    if (fd < 0)
        std::abort();
    close(fd);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<const char *> args = {"strace", "-qq", "-e", "signal=none", "-X", "raw",
                                          "-y", "-x", "-s", "4096", "-o", out, TRACE_DRIVER};
        if (side)
            args.push_back(side);
        args.push_back(method.c_str());
        args.push_back(nullptr);
        execvp("strace", const_cast<char **>(args.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Traced t;
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out);
    std::stringstream all;
    all << in.rdbuf();
    unlink(out);
    t.raw = all.str();

    bool inside = false;
    std::string line;
    while (std::getline(all, line)) {
        if (line.rfind("write(-1, \"call begins\"", 0) == 0)
            inside = true;
        else if (line.rfind("write(-1, \"call ends\"", 0) == 0)
            inside = false;
        else if (inside)
            t.window.push_back(normalised(line));
    }
    return t;
}

class SystemCalls : public ::testing::TestWithParam<const method_table::Method *> {};

// The side's trace against the entry's.
void expect_entry_calls(const method_table::Method &m, const char *side = nullptr)
{
    Traced t = trace(method_table::name(m), side);
    if (t.status == 127)
        FAIL() << "strace did not run: install the packages of tests/syscalls/debian-packages";
    if (t.status == 77)
        GTEST_SKIP() << "no private mount namespace for the board's nodes: run as root";
    ASSERT_EQ(t.status, 0) << t.raw;
    std::vector<std::string> expected(m.trace.begin(), m.trace.end());
    EXPECT_EQ(joined(t.window), joined(expected)) << (side ? side : "the method");
}

TEST_P(SystemCalls, AreItsOwnInOrderAndNoOthers) { expect_entry_calls(*GetParam()); }

TEST_P(SystemCalls, AreTheFloorsAndTheRawCallsToo)
{
    const method_table::Method &m = *GetParam();
    expect_entry_calls(m, "--floor");
    if (m.raw.call && !HasFatalFailure() && !IsSkipped())
        expect_entry_calls(m, "--raw");
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, SystemCalls, ::testing::ValuesIn(method_table::methods()),
                         method_table::test_name);

} // namespace
