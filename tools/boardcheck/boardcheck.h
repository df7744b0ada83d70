/*
 * boardcheck: whether what the app needs around the bridge libraries is
 * in place on the board (device nodes, the LED module's major, the
 * compass calibration file), and what to do where it is not.
 */
#ifndef BOARDCHECK_H
#define BOARDCHECK_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The whole program: its arguments, its report on out, its exit status
 * (0 all there, 1 something missing, 2 usage). */
int boardcheck_main(int argc, char **argv, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
