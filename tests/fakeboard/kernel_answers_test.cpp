// The emulated board answers as a Linux kernel does where the kernel's
// file layer, not the driver, decides: the same table the kernel VMs run
// against the drivers built as a kernel module (tests/kit/kernel_answers.h).
#include <gtest/gtest.h>

#include "kernel_answers.h"
#include "testkit.h"

namespace {

struct EmulatedBoard : kernel_answers::Home {
    void set_value(const char *path, const std::vector<uint8_t> &bytes) override
    {
        ASSERT_EQ(fb_set_value(path, bytes.data(), bytes.size()), 0) << path;
    }
    void check(const std::string &name, bool ok, const std::string &detail) override
    {
        EXPECT_TRUE(ok) << name << ": " << detail;
    }
};

TEST(KernelAnswers, TheEmulatedBoardAnswersAsTheKernel)
{
    testkit::World world;
    for (const char *path : {"/dev/buzzer", "/dev/segment", "/dev/proximity"})
        ASSERT_EQ(fb_node(path, FB_RW), 0);
    ASSERT_EQ(fb_device_node("/dev/charpanel", "charpanel", FB_RW), 0);
    ASSERT_EQ(fb_device_node("/dev/magsense_sensor", "magsense", FB_RW), 0);
    EmulatedBoard board;
    kernel_answers::run(board);
}

} // namespace
