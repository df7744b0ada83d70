// The emulated character LCD's driver, driven as its callers drive it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board_test.h"

namespace {

using namespace board_test;

class CharPanel : public FakeBoard {
protected:
    static constexpr char LCD[] = "/dev/charpanel";
    static constexpr unsigned long DISPLAY = 0x4004BC02, HOME = 0x4004BC05,
                                   CLEAR = 0x4004BC06, POS = 0x4004BC07,
                                   WRITE_BYTE = 0x4004BC08;
    int fd = -1;
    uint8_t block[28] = {};

    void SetUp() override
    {
        ASSERT_EQ(fb_device_node(LCD, "charpanel", FB_W), 0);
        fd = open(LCD, O_WRONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    int command(unsigned long request) { return ioctl(fd, request, block); }
    int position(uint8_t p)
    {
        block[9] = p;
        return command(POS);
    }
    void put(const char *text)
    {
        for (; *text; text++) {
            block[12] = static_cast<uint8_t>(*text);
            ASSERT_EQ(command(WRITE_BYTE), 0);
        }
    }
    fb_charpanel panel()
    {
        fb_charpanel p;
        EXPECT_EQ(fb_charpanel_get(LCD, &p), 0);
        return p;
    }
    std::string line(int i, size_t cells = FB_CHARPANEL_SHOWN)
    {
        fb_charpanel p = panel();
        return std::string(p.line[i], p.line[i] + cells);
    }
};

TEST_F(CharPanel, StartsBlankWithTheDisplayOnAndReadsTheWholeBlock)
{
    fb_charpanel p = panel();
    EXPECT_EQ(line(0), std::string(16, ' '));
    EXPECT_EQ(line(1), std::string(16, ' '));
    EXPECT_EQ(p.cursor, 0u);
    EXPECT_EQ((std::vector<int>{p.display, p.cursor_on, p.blink}), (std::vector<int>{1, 0, 0}));

    block[2] = 0, block[3] = 1, block[4] = 1, block[27] = 0x5A;
    EXPECT_EQ(command(DISPLAY), 0);
    p = panel();
    EXPECT_EQ((std::vector<int>{p.display, p.cursor_on, p.blink}), (std::vector<int>{0, 1, 1}));
    auto ev = events(LCD);
    ASSERT_EQ(ev.size(), 2u);
    // The request says four bytes; the driver reads all 28.
    EXPECT_EQ(bytes(ev[1]), std::vector<uint8_t>(block, block + 28));
    EXPECT_EQ(ioctl(fd, DISPLAY, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(CharPanel, TextLandsAtTheCursorAndMovesIt)
{
    EXPECT_EQ(write(fd, "HELLO", 5), 5);
    EXPECT_EQ(position(40), 0);
    put("WORLD");
    EXPECT_EQ(line(0), "HELLO           ");
    EXPECT_EQ(line(1), "WORLD           ");
    EXPECT_EQ(panel().cursor, 45u);
    EXPECT_EQ(position(2), 0);
    put("xy");
    EXPECT_EQ(line(0), "HExyO           ");
    EXPECT_EQ(command(HOME), 0);
    EXPECT_EQ(panel().cursor, 0u);
    EXPECT_EQ(write(fd, "J", 1), 1);
    EXPECT_EQ(line(0), "JExyO           ");
    EXPECT_EQ(line(1), "WORLD           ");
    EXPECT_EQ(command(CLEAR), 0);
    EXPECT_EQ(line(0), std::string(16, ' '));
    EXPECT_EQ(line(1), std::string(16, ' '));
    EXPECT_EQ(panel().cursor, 0u);
}

TEST_F(CharPanel, PastALinesFortiethCellTextGoesOnToTheNextLine)
{
    // 20 bytes from column 30: ten unshown cells, then line 2's first ten.
    EXPECT_EQ(position(30), 0);
    EXPECT_EQ(write(fd, "0123456789ABCDEFGHIJ", 20), 20);
    EXPECT_EQ(line(0, 40).substr(30), "0123456789");
    EXPECT_EQ(line(0), std::string(16, ' '));
    EXPECT_EQ(line(1), "ABCDEFGHIJ      ");
    // And past line 2's last cell, back to line 1's first.
    EXPECT_EQ(position(79), 0);
    put("yz");
    EXPECT_EQ(line(1, 40).back(), 'y');
    EXPECT_EQ(line(0)[0], 'z');
    EXPECT_EQ(panel().cursor, 1u);
}

TEST_F(CharPanel, RefusesPositionsBeyondTheLinesAndUnknownCommands)
{
    EXPECT_EQ(position(5), 0);
    for (uint8_t p : {80, 255}) {
        EXPECT_EQ(position(p), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(ioctl(fd, 0x4004BC01, block), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(panel().cursor, 5u);
    char c;
    int rfd = open(LCD, O_RDONLY);
    EXPECT_EQ(rfd, -1);  // a write-only node
    EXPECT_EQ(errno, EACCES);
    fb_reset();
    fb_device_node(LCD, "charpanel", FB_RW);
    rfd = open(LCD, O_RDWR);
    EXPECT_EQ(read(rfd, &c, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    close(rfd);
    fb_charpanel p;
    EXPECT_EQ(fb_charpanel_get("/dev/segment", &p), -ENOENT);
    fb_node("/dev/segment", FB_RW);
    EXPECT_EQ(fb_charpanel_get("/dev/segment", &p), -ENODEV);
}

TEST_F(CharPanel, ScriptedAnswersStandInForTheDriver)
{
    fb_script(LCD, FB_IOCTL, -1, EIO, nullptr, 0);
    fb_script(LCD, FB_WRITE, 2, 0, nullptr, 0);
    EXPECT_EQ(position(40), -1);
    EXPECT_EQ(errno, EIO);
    // The driver takes just the answered count of bytes.
    EXPECT_EQ(write(fd, "HELLO", 5), 2);
    EXPECT_EQ(line(0), "HE              ");
    EXPECT_EQ(line(1), std::string(16, ' '));
    EXPECT_EQ(bytes(events(LCD)[2]), (std::vector<uint8_t>{'H', 'E', 'L', 'L', 'O'}));
}

} // namespace
