// The serial null-modem cable: what one end's program writes the other
// end's program reads, unchanged; with nobody at the far end the app's
// bytes are kept for the far end's stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nullmodem.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// n bytes from fd, or what came within 5 s.
Bytes take(int fd, size_t n)
{
    Bytes out;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        uint8_t buf[512];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Until cond holds, for at most 5 s.
template <typename F> bool soon(F cond)
{
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    return cond();
}

class Cable : public ::testing::Test {
protected:
    nm_cable *cable = nm_plug();
    std::vector<int> fds;

    void SetUp() override { ASSERT_NE(cable, nullptr); }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        nm_unplug(cable);
    }
    int hold(int end)
    {
        int fd = open(nm_end(cable, end), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
};

TEST_F(Cable, WhatOneEndWritesTheOtherReadsUnchanged)
{
    EXPECT_NE(std::string(nm_end(cable, NM_APP)), nm_end(cable, NM_FAR));
    int app = hold(NM_APP), far = hold(NM_FAR);
    Bytes all;
    for (int b = 0; b < 256; b++)
        all.push_back(static_cast<uint8_t>(b));
    ASSERT_EQ(write(app, all.data(), all.size()), 256);
    EXPECT_EQ(take(far, 256), all);
    ASSERT_EQ(write(far, "\r\nok", 4), 4);
    EXPECT_EQ(take(app, 4), (Bytes{'\r', '\n', 'o', 'k'}));
    Bytes none;
    EXPECT_EQ(nm_unheard(cable, none.data(), 0), 0u);
}

TEST_F(Cable, WithNobodyAtTheFarEndTheAppsBytesWaitForTheStandIn)
{
    EXPECT_FALSE(nm_present(cable, NM_APP));
    EXPECT_FALSE(nm_present(cable, NM_FAR));
    int app = hold(NM_APP);
    EXPECT_TRUE(nm_present(cable, NM_APP));
    ASSERT_EQ(write(app, "ping", 4), 4);
    std::string heard;
    ASSERT_TRUE(soon([&] {
        char buf[16];
        heard.append(buf, nm_unheard(cable, buf, sizeof buf));
        return heard.size() >= 4;
    }));
    EXPECT_EQ(heard, "ping");
    EXPECT_EQ(nm_speak(cable, "pong\r", 5), 5);
    EXPECT_EQ(take(app, 5), (Bytes{'p', 'o', 'n', 'g', '\r'}));

    // A person who comes later gets what is sent from then on, not before.
    int far = hold(NM_FAR);
    EXPECT_TRUE(soon([&] { return nm_present(cable, NM_FAR) != 0; }));
    ASSERT_EQ(write(app, "hi", 2), 2);
    EXPECT_EQ(take(far, 2), (Bytes{'h', 'i'}));
    close(far);
    fds.pop_back();
    EXPECT_FALSE(nm_present(cable, NM_FAR));
}

// More than the cable keeps for the stand-in: the rest waits in the line
// (the app's writes wait too) and nothing is dropped.
TEST_F(Cable, ABurstBeyondWhatIsKeptWaitsInTheLine)
{
    int app = hold(NM_APP);
    Bytes burst(4 * NM_UNHEARD_BYTES);
    for (size_t i = 0; i < burst.size(); i++)
        burst[i] = static_cast<uint8_t>(i % 251);
    std::thread writer([&] {
        size_t done = 0;
        while (done < burst.size()) {
            ssize_t n = write(app, burst.data() + done, burst.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    });
    Bytes heard;
    EXPECT_TRUE(soon([&] {
        uint8_t buf[NM_UNHEARD_BYTES];
        size_t n = nm_unheard(cable, buf, sizeof buf);
        heard.insert(heard.end(), buf, buf + n);
        return heard.size() >= burst.size();
    }));
    writer.join();
    EXPECT_EQ(heard, burst);
}

// What a viewer shows of the line: each end's last 256 bytes, heard or
// not, the stand-in's counted as the far end's.
TEST_F(Cable, EachEndsRecentBytesAreKeptForAViewer)
{
    int app = hold(NM_APP);
    ASSERT_EQ(write(app, "ping\n", 5), 5);
    std::string recent;
    ASSERT_TRUE(soon([&] {
        char buf[300];
        recent.assign(buf, nm_recent(cable, NM_APP, buf, sizeof buf));
        return recent.size() >= 5;
    }));
    EXPECT_EQ(recent, "ping\n");
    EXPECT_EQ(nm_speak(cable, "ok\r", 3), 3);
    char buf[300];
    EXPECT_EQ(std::string(buf, nm_recent(cable, NM_FAR, buf, sizeof buf)), "ok\r");

    int far = hold(NM_FAR);
    EXPECT_TRUE(soon([&] { return nm_present(cable, NM_FAR) != 0; }));
    Bytes many(300);
    for (size_t i = 0; i < many.size(); i++)
        many[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(write(far, many.data(), many.size()), 300);
    take(app, 300);
    Bytes last(256);
    ASSERT_EQ(nm_recent(cable, NM_FAR, last.data(), last.size()), 256u);
    EXPECT_EQ(last, Bytes(many.end() - 256, many.end()));
    // Fewer than kept: the newest of them.
    EXPECT_EQ(nm_recent(cable, NM_FAR, buf, 2), 2u);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{many[298], many[299]}));
}

TEST_F(Cable, UnpluggingHangsUpTheEnds)
{
    int app = hold(NM_APP);
    nm_unplug(cable);
    cable = nm_plug(); // for TearDown
    char c;
    EXPECT_LE(read(app, &c, 1), 0);
}

} // namespace
