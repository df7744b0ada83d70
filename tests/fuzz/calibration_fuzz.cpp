// The compass calibration file's content: the heading call answers -2
// and sends the sensor nothing, or sends exactly one ten-byte write of the
// words the C library's fscanf reads from the file.
// Input: the file.  It lives in a private /etc (root).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "private_etc.h"
#include "fuzz.h"

// The call's pause, skipped.
extern "C" int nanosleep(const timespec *, timespec *) { return 0; }

namespace {

constexpr char NODE[] = "/dev/magsense_sensor";
constexpr char CAL_FILE[] = "/etc/compass_cal_data.txt";
using Method = jint(JNIEnv *, jobject);
Method *heading;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_CHECK(private_etc::enter() == 0);
    FUZZ_CHECK(private_etc::tmpfs("size=1m,mode=0755") == 0);
    static testkit::Library compass("magsense");
    heading = compass.fn<Method>("Java_com_torvane_magsense_MagsenseActivity_MagsenseControl");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int file = open(CAL_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(file >= 0 && write(file, data, size) == ssize_t(size));
    close(file);

    testkit::World world;
    fb_node(NODE, FB_RW);
    testkit::Jvm jvm;
    jint got = heading(jvm.env(), jvm.thiz());

    // The C library's own reading, in 64 bits as the board's "%x" reads.
    unsigned long long v[5];
    FILE *f = std::fopen(CAL_FILE, "r");
    FUZZ_CHECK(f);
    bool five = std::fscanf(f, "%llx %llx %llx %llx %llx", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5;
    std::fclose(f);

    int writes = 0;
    for (const fb_event &e : testkit::events(NODE)) {
        if (e.op == FB_WRITE) {
            writes++;
            FUZZ_CHECK(e.count == 10 && e.data);
            for (int k = 0; five && k < 5; k++)
                FUZZ_CHECK((e.data[2 * k] | e.data[2 * k + 1] << 8) == (v[k] & 0xFFFF));
        }
    }
    if (!five)
        FUZZ_CHECK(got == -2 && writes == 0);
    else
        FUZZ_CHECK(writes == 1 && got == 0);
    FUZZ_CHECK(fb_open_count(NODE) == 0);
    return 0;
}
