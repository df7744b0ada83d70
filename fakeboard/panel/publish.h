/*
 * The virtual board's publication as the entry points see it: a call on
 * a board node that may change what the board shows publishes it at
 * once, in the caller's call, as the next frame of the panel's ring
 * (panel.h, frame.c).
 */
#ifndef FAKEBOARD_PANEL_PUBLISH_H
#define FAKEBOARD_PANEL_PUBLISH_H

#include "call.h"

/* Whether this process publishes into a panel; read without any lock. */
int panel_on(void);
/* After the call c on a board node, the board locked: what it changed
 * of what the board shows, published. */
void panel_call_made(const struct call_record *c);

#endif
