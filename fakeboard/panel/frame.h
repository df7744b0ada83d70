/*
 * Frames as the panel's two files share them: frame.c gathers what the
 * board shows and publishes it into the ring; panel.c, which sets the
 * virtual board up and takes the inputs onto it, publishes through it.
 * Every function here runs with the board locked.
 */
#ifndef FAKEBOARD_PANEL_FRAME_H
#define FAKEBOARD_PANEL_FRAME_H

#include "panel.h"

/* The parts of a frame, each gathered from the nodes that show it. */
#define FRAME_LEDS 0x01u	/* GPIO and the LED node's descriptors */
#define FRAME_BUZZER 0x02u
#define FRAME_SEGMENT 0x04u
#define FRAME_DIGITS 0x08u
#define FRAME_DOTS 0x10u
#define FRAME_LCD 0x20u
#define FRAME_COMPASS 0x40u
#define FRAME_ALL 0x7Fu

/* From now on this process publishes into p, as process me. */
void frame_attach(struct fb_panel *p, int me);
/* The newest frame as published, or zeros before the first. */
void frame_newest(struct fb_panel_frame *f);
/* The parts of what the board shows into f. */
void frame_gather(struct fb_panel_frame *f, unsigned int parts);
/* f published as the next frame, when it shows other than the newest or
 * always; whether it was. */
int frame_publish(struct fb_panel_frame *f, int always);

#endif
