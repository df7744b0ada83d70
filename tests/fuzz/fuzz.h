// What the fuzz targets share: the built libraries as the app loads them,
// a stand-in JVM per input, and a check that stops the run on a wrong
// answer (libFuzzer keeps the input that made it).
#ifndef TESTS_FUZZ_H
#define TESTS_FUZZ_H

#include <cstdio>
#include <cstdlib>

#include "testkit.h"

#define FUZZ_CHECK(cond)                                                      \
    do {                                                                      \
        if (!(cond)) {                                                        \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);   \
            std::abort();                                                     \
        }                                                                     \
    } while (0)

#endif
