// The testkit's view of the emulated board; the rest of the kit (the
// stand-in JVM, the library loader) serves suites without a board too.
#include "testkit.h"

namespace testkit {

std::vector<fb_event> events(const char *path)
{
    std::vector<fb_event> out(fb_events(path, nullptr, 0));
    out.resize(fb_events(path, out.data(), out.size()));
    return out;
}

std::vector<fb_op> ops(const char *path)
{
    std::vector<fb_op> out;
    for (const fb_event &e : events(path))
        out.push_back(e.op);
    return out;
}

std::vector<uint8_t> bytes(const fb_event &e)
{
    return std::vector<uint8_t>(e.data, e.data + e.len);
}

std::vector<uint8_t> le32(int32_t v)
{
    uint32_t u = static_cast<uint32_t>(v);
    return {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

} // namespace testkit
