// The corelamp module's own source on the kernel layer, with the GPIO
// block at its real address: every register effect, the busy flag and
// the log lines, as the kernel would see them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kshim.h"

// Fixture tests start with the module loaded over zeroed registers and an empty log, open the
// device through File, and compare the registers and log lines with literal values. Registers, log
// and the claimed major outlive a single test, so SetUp resets the first two and a test that takes
// the major must give it back. A File local to a test body is released before TearDown runs, which
// matters because unloading with a file open is refused with -EBUSY.
extern "C" const char kshim_modinfo_license[], kshim_modinfo_description[],
    kshim_modinfo_author[];

namespace {

constexpr unsigned CON = 0x240, DAT = 0x244, PUD = 0x248;
constexpr unsigned MAJOR = 247;

// Holds one open for a scope. A refused open leaves f null and the negative errno in err, and the
// destructor then has nothing to release. The write helpers pass f on unchecked.
struct File {
    struct file *f = nullptr;
    int err = 0;
    File(unsigned minor = 0, int flags = O_WRONLY) { f = kshim_open(MAJOR, minor, flags, &err); }
    ~File()
    {
        if (f)
            kshim_release(f);
    }
    ssize_t write(const void *buf, size_t n) { return kshim_write(f, buf, n); }
    ssize_t write_byte(uint8_t b) { return write(&b, 1); }
};

class CorelampModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        kshim_log_clear();
        for (unsigned off : {CON, DAT, PUD})
            kshim_gpio_write(off, 0);
        ASSERT_EQ(kshim_module_load(), 0);
    }
    void TearDown() override
    {
        // Some tests end with the module already unloaded, or never loaded again.
        if (kshim_module_loaded()) {
            EXPECT_EQ(kshim_module_unload(), 0);
        }
    }
};

TEST_F(CorelampModule, OpenSetsThePortUpKeepingForeignBits)
{
    kshim_gpio_write(CON, 0x22222222);
    kshim_gpio_write(PUD, 0xABCDAAAA);
    kshim_gpio_write(DAT, 0x1234FFFF);
    File f;
    ASSERT_NE(f.f, nullptr);
    // All eight 4-bit fields go from 2 to 1, so this register has no foreign bits to keep.
    EXPECT_EQ(kshim_gpio_read(CON), 0x11111111u);
    // Only the low half changes, from AAAA to 5555; ABCD above it stays.
    EXPECT_EQ(kshim_gpio_read(PUD), 0xABCD5555u);
    // Only the low eight bits are cleared; the FF just above them survives.
    EXPECT_EQ(kshim_gpio_read(DAT), 0x1234FF00u);
}

TEST_F(CorelampModule, WriteMirrorsTheByteOntoTheDataRegister)
{
    // Bit 0 lands on bit 7 and so on: 0x12 is 00010010, which reversed is 01001000, or 0x48. 0xA5
    // and 0x3C read the same both ways, so only the lopsided bytes prove the reversal.
    const struct { uint8_t byte; uint32_t reg; } cases[] = {
        {0x01, 0x80}, {0x80, 0x01}, {0x0F, 0xF0}, {0x03, 0xC0}, {0x05, 0xA0},
        {0xA5, 0xA5}, {0x3C, 0x3C}, {0x00, 0x00}, {0xFF, 0xFF}, {0x12, 0x48},
    };
    File f;
    ASSERT_NE(f.f, nullptr);
    for (const auto &c : cases) {
        kshim_gpio_write(DAT, 0xFFFF0000);  // the write stores the whole word
        EXPECT_EQ(f.write_byte(c.byte), 1);
        EXPECT_EQ(kshim_gpio_read(DAT), c.reg) << "byte 0x" << std::hex << int(c.byte);
    }
}

TEST_F(CorelampModule, OnlyTheFirstByteOfALongerWriteCounts)
{
    File f;
    const uint8_t four[] = {0x01, 0x02, 0x03, 0x04};
    // The whole length is reported as written, though only 0x01 reaches the register, as 0x80.
    EXPECT_EQ(f.write(four, sizeof(four)), 4);
    EXPECT_EQ(kshim_gpio_read(DAT), 0x80u);
}

TEST_F(CorelampModule, OnlyTheFirstByteIsFetched)
{
    // Byte 0 readable, byte 1 on an unreadable page: the write still works.
    auto *pages = static_cast<uint8_t *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + 4096, 4096, PROT_NONE), 0);
    // The last byte before the forbidden page, so a two-byte copy from here would fault. The
    // layout relies on 4096-byte pages.
    pages[4095] = 0x0F;
    {
        File f;
        EXPECT_EQ(f.write(pages + 4095, 2), 2);
        EXPECT_EQ(kshim_gpio_read(DAT), 0xF0u);
    }
    munmap(pages, 8192);
}

TEST_F(CorelampModule, ZeroLengthWriteChangesNothing)
{
    File f;
    f.write_byte(0x0F);
    // The same null pointer gives -EFAULT once the length is 1, so the zero length must be settled
    // before the buffer is touched.
    EXPECT_EQ(f.write(nullptr, 0), 0);
    EXPECT_EQ(kshim_gpio_read(DAT), 0xF0u);
}

TEST_F(CorelampModule, FaultingWriteFailsAndLeavesTheLeds)
{
    void *none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    File f;
    f.write_byte(0x0F);
    EXPECT_EQ(f.write(none, 1), -EFAULT);
    EXPECT_EQ(f.write(nullptr, 1), -EFAULT);
    // Still the mirror of 0x0F: the failed copies stored nothing.
    EXPECT_EQ(kshim_gpio_read(DAT), 0xF0u);
    munmap(none, 4096);
}

TEST_F(CorelampModule, SecondOpenerIsRefusedThroughAnyMinorUntilRelease)
{
    {
        File holder(0);
        ASSERT_NE(holder.f, nullptr);
        holder.write_byte(0xFF);
        // All minors share one busy flag.
        for (unsigned minor : {0u, 1u, 255u}) {
            File other(minor);
            EXPECT_EQ(other.f, nullptr);
            EXPECT_EQ(other.err, -EBUSY) << "minor " << minor;
        }
        // The refused opens touched nothing.
        EXPECT_EQ(kshim_gpio_read(DAT), 0xFFu);
    }
    File next(1);
    EXPECT_NE(next.f, nullptr);
    EXPECT_EQ(next.err, 0);
}

TEST_F(CorelampModule, PatternOutlivesReleaseAndUnloadButNotTheNextOpen)
{
    { File f; f.write_byte(0x03); }
    EXPECT_EQ(kshim_gpio_read(DAT), 0xC0u);
    ASSERT_EQ(kshim_module_unload(), 0);
    EXPECT_EQ(kshim_gpio_read(DAT), 0xC0u);
    ASSERT_EQ(kshim_module_load(), 0);
    EXPECT_EQ(kshim_gpio_read(DAT), 0xC0u);  // init leaves the port alone
    File f;
    EXPECT_EQ(kshim_gpio_read(DAT), 0x00u);
}

TEST_F(CorelampModule, RacingOpensHaveExactlyOneWinner)
{
    constexpr int THREADS = 8, ROUNDS = 1000;
    for (int round = 0; round < ROUNDS; round++) {
        std::atomic<int> ready{0}, winners{0}, busy{0};
        std::vector<struct file *> won(THREADS, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++) {
            threads.emplace_back([&, t] {
                ready++;
                // Holds each thread until all eight are running, so that the opens really overlap.
                while (ready < THREADS)
                    std::this_thread::yield();
                int err;
                won[t] = kshim_open(MAJOR, t, O_WRONLY, &err);
                if (won[t])
                    winners++;
                else if (err == -EBUSY)
                    busy++;
            });
        }
        for (auto &th : threads)
            th.join();
        ASSERT_EQ(winners, 1) << "round " << round;
        // Counts only -EBUSY, so a loser failing with another error breaks the sum.
        ASSERT_EQ(busy, THREADS - 1) << "round " << round;
        // The winner is released only after every thread has joined; an earlier release could let
        // a late thread win as well.
        for (auto *f : won)
            if (f)
                kshim_release(f);
    }
}

TEST_F(CorelampModule, OperationsTableHasNoReadOrIoctl)
{
    // Opened for both directions, so the access mode is no reason for the read to fail.
    File f(0, O_RDWR);
    char c;
    EXPECT_EQ(kshim_read(f.f, &c, 1), -EINVAL);
    EXPECT_EQ(kshim_ioctl(f.f, 0, 0), -ENOTTY);
}

TEST_F(CorelampModule, ModuleStaysLoadedWhileTheNodeIsOpen)
{
    {
        File f;
        EXPECT_EQ(kshim_module_unload(), -EBUSY);
    }
    EXPECT_EQ(kshim_module_unload(), 0);
}

TEST_F(CorelampModule, InitAndExitLogAtInfoLevel)
{
    ASSERT_EQ(kshim_log_count(), 1u);
    EXPECT_STREQ(kshim_log_line(0), "<6>Init Module, corelamp Major Number : 247\n");
    ASSERT_EQ(kshim_module_unload(), 0);
    ASSERT_EQ(kshim_log_count(), 2u);
    EXPECT_STREQ(kshim_log_line(1), "<6>driver: CORE LAMP DRIVER EXIT\n");
    // The major is free again after unload.
    File f;
    EXPECT_EQ(f.err, -ENXIO);
}

TEST_F(CorelampModule, InitFailsWithTheRegistrationErrorWhenTheMajorIsTaken)
{
    // Frees the major so that another driver can claim it.
    ASSERT_EQ(kshim_module_unload(), 0);
    static const struct file_operations other = {};
    ASSERT_EQ(register_chrdev(MAJOR, "other", &other), 0);
    kshim_log_clear();
    EXPECT_EQ(kshim_module_load(), -EBUSY);
    EXPECT_FALSE(kshim_module_loaded());
    ASSERT_EQ(kshim_log_count(), 1u);
    EXPECT_STREQ(kshim_log_line(0), "<4>Can't get any major\n");
    // Without this the next test's SetUp could not load the module.
    unregister_chrdev(MAJOR, "other");
}

// Needs no fixture, as the strings are readable without loading the module.
TEST(CorelampModuleInfo, CarriesItsMetadata)
{
    EXPECT_STREQ(kshim_modinfo_license, "Dual BSD/GPL");
    EXPECT_STREQ(kshim_modinfo_description, "core lamp test program");
    EXPECT_STREQ(kshim_modinfo_author, "torvane");
}

} // namespace
