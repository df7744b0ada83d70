/*
 * Frames: what the board shows, gathered from its nodes and published
 * into the panel's ring (panel.h), each change as it happens.  A call on
 * a node that shows something publishes in the caller's call: the newest
 * frame with that node's part gathered afresh, when it differs.  With
 * the board locked throughout, frames come in the order of the changes,
 * whichever process makes them.  Nothing is allocated.
 */
#define _GNU_SOURCE
#include "core/core.h"
#include "fakeboard.h"
#include "frame.h"
#include "publish.h"

#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(struct fb_panel_frame) == FB_PANEL_FRAME_BYTES, "frame size");
_Static_assert(sizeof(struct fb_panel) == FB_PANEL_BYTES, "panel size");
_Static_assert(offsetof(struct fb_panel, ring) == FB_PANEL_RING, "ring");
_Static_assert(offsetof(struct fb_panel, in_switches) == 1024, "inputs");
_Static_assert(offsetof(struct fb_panel, serial_seq) == 2048, "serial");
_Static_assert(offsetof(struct fb_panel_frame, t_ns) % 8 == 0, "frame time");

/* What a frame shows, as opposed to who published it and when. */
#define SHOWN_FROM offsetof(struct fb_panel_frame, inputs_taken)
#define SHOWN_TO offsetof(struct fb_panel_frame, pad1)

static struct fb_panel *panel;
static int me;
static uint32_t frames;		/* this process's publications */

/* The nodes that show something, and what. */
static const struct {
	const char *path;
	unsigned int parts;
} shows[] = {
	{ "/dev/corelamp", FRAME_LEDS },
	{ "/dev/buzzer", FRAME_BUZZER },
	{ "/dev/segment", FRAME_SEGMENT },
	{ "/dev/boarddigit", FRAME_DIGITS },
	{ "/dev/pixelgrid", FRAME_DOTS },
	{ "/dev/charpanel", FRAME_LCD },
	{ "/dev/magsense_sensor", FRAME_COMPASS },
};

/* A forked child publishes as itself, its count afresh. */
static void frame_forked(void)
{
	me = (int)getpid();
	frames = 0;
}

void frame_attach(struct fb_panel *p, int pid)
{
	me = pid;
	pthread_atfork(NULL, NULL, frame_forked);
	__atomic_store_n(&panel, p, __ATOMIC_RELEASE);
}

int panel_on(void)
{
	return __atomic_load_n(&panel, __ATOMIC_ACQUIRE) != NULL;
}

void frame_newest(struct fb_panel_frame *f)
{
	uint32_t n = __atomic_load_n(&panel->published, __ATOMIC_RELAXED);

	if (n)
		memcpy(f, &panel->ring[(n - 1) % FB_PANEL_FRAMES], sizeof(*f));
	else
		memset(f, 0, sizeof(*f));
}

static uint32_t shown32(const char *path, uint32_t *len)
{
	uint8_t b[4] = { 0 };

	*len = (uint32_t)fb_shown(path, b, sizeof(b));
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
	       (uint32_t)b[3] << 24;
}

static void lcd_gather(struct fb_panel_frame *f)
{
	struct fb_charpanel lcd;

	memset(f->lcd, 0, sizeof(f->lcd));
	f->lcd_cursor = 0;
	f->lcd_flags = 0;
	if (fb_charpanel_get("/dev/charpanel", &lcd) != 0)
		return;
	memcpy(f->lcd, lcd.line, sizeof(f->lcd));
	f->lcd_cursor = lcd.cursor;
	f->lcd_flags = (lcd.display ? FB_PANEL_LCD_DISPLAY : 0) |
		       (lcd.cursor_on ? FB_PANEL_LCD_CURSOR : 0) |
		       (lcd.blink ? FB_PANEL_LCD_BLINK : 0);
}

static void compass_gather(struct fb_panel_frame *f)
{
	struct fb_magsense compass;

	f->compass_flags = 0;
	memset(f->in_use, 0, sizeof(f->in_use));
	if (fb_magsense_get("/dev/magsense_sensor", &compass) != 0)
		return;
	f->heading = compass.heading;
	memcpy(f->in_use, compass.in_use, sizeof(f->in_use));
	f->compass_flags =
		(compass.calibrated ? FB_PANEL_COMPASS_CALIBRATED : 0) |
		(compass.applied ? FB_PANEL_COMPASS_APPLIED : 0);
}

void frame_gather(struct fb_panel_frame *f, unsigned int parts)
{
	uint8_t beep[64];
	size_t n;

	if (parts & FRAME_LEDS) {
		f->gpio_con = fb_gpio(0x240);
		f->gpio_dat = fb_gpio(0x244);
		f->gpio_pud = fb_gpio(0x248);
		f->led_open = fb_open_count("/dev/corelamp");
	}
	if (parts & FRAME_BUZZER) {
		n = fb_shown("/dev/buzzer", beep, sizeof(beep));
		f->buzzer = n ? beep[n - 1] : 0;
	}
	if (parts & FRAME_SEGMENT)
		f->segment = shown32("/dev/segment", &f->segment_len);
	if (parts & FRAME_DIGITS)
		f->digits = shown32("/dev/boarddigit", &f->digits_len);
	if (parts & FRAME_DOTS) {
		n = fb_shown("/dev/pixelgrid", f->dots, sizeof(f->dots));
		memset(f->dots + n, 0, sizeof(f->dots) - n);
		f->dots_len = (uint32_t)n;
	}
	if (parts & FRAME_LCD)
		lcd_gather(f);
	if (parts & FRAME_COMPASS)
		compass_gather(f);
}

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int frame_publish(struct fb_panel_frame *f, int always)
{
	uint32_t n = __atomic_load_n(&panel->published, __ATOMIC_RELAXED);
	struct fb_panel_frame *slot = &panel->ring[n % FB_PANEL_FRAMES];
	const struct fb_panel_frame *newest =
		&panel->ring[(n - 1) % FB_PANEL_FRAMES];
	uint32_t old;

	if (!always && n &&
	    memcmp((const char *)f + SHOWN_FROM, (const char *)newest + SHOWN_FROM,
		   SHOWN_TO - SHOWN_FROM) == 0)
		return 0;
	/* Claimed, not stored: two boards started apart on one panel (each
	 * locked apart) never write one frame at once. */
	old = __atomic_load_n(&slot->seq, __ATOMIC_RELAXED);
	if (old == 2 * n + 1 ||
	    !__atomic_compare_exchange_n(&slot->seq, &old, 2 * n + 1, 0,
					 __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		return 0;
	f->publisher = me;
	f->frames = ++frames;
	f->t_ns = now_ns();
	memcpy((char *)slot + sizeof(slot->seq), (const char *)f + sizeof(f->seq),
	       sizeof(*f) - sizeof(f->seq));
	__atomic_store_n(&slot->seq, 2 * n + 2, __ATOMIC_RELEASE);
	/* Whoever waits reads published after adding itself to waiting: one
	 * of the two sees the other's store. */
	__atomic_store_n(&panel->published, n + 1, __ATOMIC_SEQ_CST);
	if (__atomic_load_n(&panel->waiting, __ATOMIC_SEQ_CST))
		syscall(SYS_futex, &panel->published, FUTEX_WAKE, INT_MAX,
			NULL, NULL, 0);
	return 1;
}

void panel_call_made(const struct call_record *c)
{
	struct fb_panel_frame f;
	unsigned int parts = 0;

	/* A read shows nothing new: the switches and the obstacle are the
	 * inputs', and no driver's read changes what it shows; only the LED
	 * module does anything as its node opens and closes. */
	if (c->op == FB_READ || !c->node)
		return;
	for (size_t i = 0; i < sizeof(shows) / sizeof(*shows) && !parts; i++)
		if (strcmp(c->node, shows[i].path) == 0)
			parts = shows[i].parts;
	if (!parts || (parts != FRAME_LEDS && (c->op == FB_OPEN || c->op == FB_CLOSE)))
		return;
	frame_newest(&f);
	frame_gather(&f, parts);
	frame_publish(&f, 0);
}
