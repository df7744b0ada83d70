/*
 * What the emulated board's library shows to the programs it is loaded
 * into: the C library's calls it takes over (entry/), the functions of
 * fakeboard.h and of the drivers' own headers; everything else stays
 * hidden.
 */
#ifndef FAKEBOARD_EXPORT_H
#define FAKEBOARD_EXPORT_H

#define FB_EXPORT __attribute__((visibility("default")))

#endif
