// No native method allocates on the heap: malloc, calloc, realloc and
// operator new are replaced in this process and counted from a call's
// entry to its return, the C library's own allocations on its behalf
// included.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "every_method.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {

bool counting;
int allocations;
void *callers[16];

void note(void *caller)
{
    if (!counting)
        return;
    if (allocations < 16)
        callers[allocations] = caller;
    allocations++;
}

void *checked(void *p)
{
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

extern "C" void *malloc(size_t n)
{
    note(__builtin_return_address(0));
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
    note(__builtin_return_address(0));
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n)
{
    note(__builtin_return_address(0));
    return __libc_realloc(p, n);
}

void *operator new(size_t n)
{
    note(__builtin_return_address(0));
    return checked(__libc_malloc(n ? n : 1));
}

void *operator new[](size_t n)
{
    note(__builtin_return_address(0));
    return checked(__libc_malloc(n ? n : 1));
}

void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    note(__builtin_return_address(0));
    return __libc_malloc(n ? n : 1);
}

void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    note(__builtin_return_address(0));
    return __libc_malloc(n ? n : 1);
}

void *operator new(size_t n, std::align_val_t a)
{
    note(__builtin_return_address(0));
    return checked(__libc_memalign(static_cast<size_t>(a), n ? n : 1));
}

void *operator new[](size_t n, std::align_val_t a)
{
    note(__builtin_return_address(0));
    return checked(__libc_memalign(static_cast<size_t>(a), n ? n : 1));
}

namespace {

// Where each allocation came from, for the failure message.
std::string callers_text()
{
    std::string out;
    for (int i = 0; i < allocations && i < 16; i++) {
        Dl_info info = {};
        dladdr(callers[i], &info);
        out += std::string("\n  from ") + (info.dli_sname ? info.dli_sname : "?") + " in " +
               (info.dli_fname ? info.dli_fname : "?");
    }
    return out;
}

// One call of the bridge's method, counted; its steps around it are not.
int allocations_in_one_call(const method_table::Method &m)
{
    method_table::Call bridge, floor;
    method_table::bind(m, bridge, floor);
    const method_table::Side &s = m.bridge;
    if (s.setup)
        s.setup(bridge);
    if (s.prepare)
        s.prepare(bridge);
    allocations = 0;
    counting = true;
    s.call(bridge);
    counting = false;
    if (s.settle)
        s.settle(bridge);
    if (s.teardown)
        s.teardown(bridge);
    return allocations;
}

class Board : public ::testing::Environment {
    void SetUp() override
    {
        std::string err = method_table::enter_board();
        if (err.empty())
            err = method_table::private_etc();
        if (!err.empty())
            GTEST_SKIP() << "no private mount namespace for the board's nodes: " << err;
    }
};
const auto *board = ::testing::AddGlobalTestEnvironment(new Board);

class Allocations : public ::testing::TestWithParam<const method_table::Method *> {};

TEST_P(Allocations, NoneInACallOnItsNode)
{
    EXPECT_EQ(allocations_in_one_call(*GetParam()), 0) << callers_text();
}

// Only methods that return without their node: the displays end the process.
class AllocationsWithoutNode : public Allocations {};

// glibc's perror builds a stream of its own, on the heap, when standard
// error is open for reading too (as a terminal is); on a write-only one it
// does not.  Standard error is write-only here, so that the result does
// not depend on where the test runs.
TEST_P(AllocationsWithoutNode, NoneInACallWithItsNodeMissing)
{
    const method_table::Method &m = *GetParam();
    int saved = dup(2);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 2);
    close(quiet);
    method_table::remove_node(m);
    int n = allocations_in_one_call(m);
    method_table::make_node(m);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(n, 0) << callers_text();
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, Allocations, ::testing::ValuesIn(method_table::methods()),
                         method_table::test_name);
INSTANTIATE_TEST_SUITE_P(EveryMethod, AllocationsWithoutNode,
                         ::testing::ValuesIn(method_table::methods(true)),
                         method_table::test_name);

} // namespace
