// One native method, called once on the board's nodes between two marker
// calls that the system-call test finds in the trace; or its floor, or
// its raw system calls, as the benchmark times them:
//   trace_one [--floor | --raw] library.Method
// Exit status 77: no private mount namespace (not root).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "method_table.h"

namespace {
void marker(const char *text)
{
    // A write to no descriptor: a system call of its own, visible in any
    // trace, with no effect.
    [[maybe_unused]] ssize_t n = write(-1, text, std::strlen(text));
}
} // namespace

int main(int argc, char **argv)
{
    std::string side = argc == 3 ? argv[1] : "";
    const method_table::Method *m =
        argc == 2 || argc == 3 ? method_table::find(argv[argc - 1]) : nullptr;
    if (!m || !(side.empty() || side == "--floor" || (side == "--raw" && m->raw.call))) {
        std::fprintf(stderr, "usage: %s [--floor | --raw] library.Method (one of the table)\n",
                     argv[0]);
        return 2;
    }
    // Descriptors left open by whoever started the driver would shift the
    // numbers a trace shows where no path stands in for them (a select's
    // count).
    close_range(3, ~0u, 0);
    std::string err = method_table::enter_board();
    if (err.empty())
        err = method_table::private_etc();
    if (!err.empty()) {
        std::fprintf(stderr, "trace_one: %s\n", err.c_str());
        return 77;
    }
    method_table::Call bridge, floor;
    method_table::bind(*m, bridge, floor);
    const method_table::Side &s =
        side.empty() ? m->bridge : side == "--floor" ? m->floor : m->raw;
    method_table::Call &c = side.empty() ? bridge : floor;
    if (s.setup)
        s.setup(c);
    if (s.prepare)
        s.prepare(c);
    marker("call begins");
    s.call(c);
    marker("call ends");
    if (s.settle)
        s.settle(c);
    if (s.teardown)
        s.teardown(c);
    return 0;
}
