// libproximity: the proximity sensor through "/dev/proximity", for
// com.torvane.proximity.ProximityActivity: eleven samples per call,
// smoothed to the mean of the middle three.  Nothing outlives a call.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include "bridge.h"

namespace {
constexpr char DEVICE[] = "/dev/proximity";
constexpr int SAMPLES = 11;
// Sorted samples 4, 5 and 6: the median and its two neighbours.
constexpr int MIDDLE = 4;
constexpr int MIDDLE_COUNT = 3;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_torvane_proximity_ProximityActivity_getProximityValue(JNIEnv *,
                                                               jobject)
{
    int fd = open(DEVICE, O_RDONLY);
    if (fd < 0) {
        perror(DEVICE);
        return -1;
    }

    // Reads are not examined: a failed read leaves its sample 0, a short
    // one leaves the bytes it did not deliver 0.
    int32_t sample[SAMPLES] = {};
    for (int32_t &s : sample) {
        ssize_t got = read(fd, &s, sizeof s);
        (void)got;
    }
    close(fd);

    // Exchange sort of neighbours: each pass settles the smallest
    // remaining sample at the bottom; equal samples stay put.
    for (int settled = 0; settled < SAMPLES - 1; settled++) {
        for (int i = SAMPLES - 1; i > settled; i--) {
            if (sample[i] < sample[i - 1]) {
                int32_t lower = sample[i];
                sample[i] = sample[i - 1];
                sample[i - 1] = lower;
            }
        }
    }

    // Three 32-bit samples may sum beyond 32 bits; their mean never does.
    // Division truncates toward zero.
    int64_t sum = 0;
    for (int i = MIDDLE; i < MIDDLE + MIDDLE_COUNT; i++)
        sum += sample[i];
    return static_cast<jint>(sum / MIDDLE_COUNT);
}
