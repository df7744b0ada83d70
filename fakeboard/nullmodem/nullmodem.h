/*
 * A virtual null-modem cable for the serial port: two pseudo-terminals
 * whose masters a relay thread links, so that what one end's program
 * writes the other end's program reads.  End NM_APP is the app's port;
 * a person connects a terminal program to end NM_FAR.  While nobody holds
 * the far end, what the app sends is kept for nm_unheard() and
 * nm_speak() speaks to the app in the far end's place.  Never shipped.
 */
#ifndef NULLMODEM_H
#define NULLMODEM_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { NM_APP = 0, NM_FAR = 1 };

/* What the app sent while nobody held the far end is kept up to this;
 * beyond it the bytes wait in the line. */
#define NM_UNHEARD_BYTES 16384

struct nm_cable;

/* Both ends raw and nobody on either; NULL with errno on failure. */
struct nm_cable *nm_plug(void);
/* The path of an end's terminal device, for open(). */
const char *nm_end(const struct nm_cable *c, int end);
/* Nonzero while some process holds the end open. */
int nm_present(const struct nm_cable *c, int end);
/* Takes up to max bytes the app sent while nobody held the far end. */
size_t nm_unheard(struct nm_cable *c, void *buf, size_t max);
/* Bytes for the app, as if from the far end, as many as its line takes
 * now (it never waits): how many went (0 while the line is full), or -1. */
ssize_t nm_speak(struct nm_cable *c, const void *buf, size_t len);
/* The last (up to max) bytes the end's program sent, oldest first; what
 * nm_speak() sent counts as the far end's.  Kept whether or not anybody
 * heard them. */
size_t nm_recent(struct nm_cable *c, int from, void *buf, size_t max);
/* Opens an end's terminal device by its path, as its holder does (flags:
 * O_RDONLY or O_WRONLY), never as a controlling terminal: a session
 * leader that holds it is not hung up when the cable is unplugged.  The
 * descriptor, or -1 with errno. */
int nm_hold(const char *path, int flags);
/* Stops the relay and closes both masters; the ends' holders see a hang-up. */
void nm_unplug(struct nm_cable *c);

#ifdef __cplusplus
}
#endif

#endif
