/*
 * The virtual board: when FAKEBOARD_PANEL names a file, the preloaded
 * board sets up every peripheral at load and a publisher thread copies
 * the board's state into the panel (panel.h) every few milliseconds,
 * taking the switches, the obstacle and the heading from it.  Nothing is
 * allocated: the thread runs on a static stack, the panel is one mapping.
 *
 * Its nodes are also there by path (stat, lstat, fstatat) and
 * /proc/devices names their drivers, so a program that looks before it
 * opens, as boardcheck does, finds the board as it would find a board.
 *
 * One process publishes at a time, the newest one started on the panel:
 * an older one (a shell that started the program) stays quiet while the
 * newer lives and takes over when it has gone.  A process that ends
 * normally publishes one last frame as it goes, so that what it wrote
 * last is on the panel; one killed by a signal cannot.
 */
#define _GNU_SOURCE
#include "core/core.h"
#include "fakeboard.h"
#include "panel.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* A wait on an output sees a write within a period and the wait's own
 * look; at 2 ms a frame costs the program about 1 % of a core. */
#define PERIOD_NS 2000000L
/* A counter left odd this long (1 s) means its writer died mid-write. */
#define STUCK_ROUNDS (1000000000L / PERIOD_NS)

_Static_assert(sizeof(struct fb_panel) == FB_PANEL_BYTES, "panel size");
_Static_assert(offsetof(struct fb_panel, seq) == 16, "board part");
_Static_assert(offsetof(struct fb_panel, distance) == 64, "distance");
_Static_assert(offsetof(struct fb_panel, in_use) == 80, "compass words");
_Static_assert(offsetof(struct fb_panel, lcd_cursor) == 92, "lcd");
_Static_assert(offsetof(struct fb_panel, dots) == 180, "dots");
_Static_assert(offsetof(struct fb_panel, in_switches) == 1024, "inputs");
_Static_assert(offsetof(struct fb_panel, serial_seq) == 2048, "serial");
_Static_assert(offsetof(struct fb_panel, sent) == 2188, "sent");
_Static_assert(offsetof(struct fb_panel, got) == 2448, "got");

#define BOARD_FROM offsetof(struct fb_panel, frames)
#define BOARD_TO offsetof(struct fb_panel, in_switches)

static struct fb_panel *panel;
static struct fb_panel staged;		/* the publisher's own copy */
static pid_t me;
/* A frame at a time: the thread's rounds and the last frame at the end. */
static pthread_mutex_t framing = PTHREAD_MUTEX_INITIALIZER;
static int ended;			/* the last frame is out */
static unsigned char stack[256 * 1024] __attribute__((aligned(64)));

static const char *const plain_rw[] = {
	"/dev/buzzer", "/dev/segment", "/dev/boarddigit", "/dev/pixelgrid",
};
/* What the compass's calibration yields on this board. */
static const uint16_t calibration[FB_MAGSENSE_WORDS] = {
	0x0031, 0xFFD2, 0x0107, 0x03E8, 0x8000,
};

static void set_up_board(void)
{
	/* A process started on a board that is set up already (it inherited
	 * the board) attaches to it as it is. */
	if (fb_open_count("/dev/corelamp") >= 0)
		return;
	fb_corelamp_node("/dev/corelamp", 0);
	if (fb_module_load() != 0)
		fprintf(stderr, "virtual board: the corelamp module did not load\n");
	for (size_t i = 0; i < sizeof(plain_rw) / sizeof(*plain_rw); i++)
		fb_node(plain_rw[i], FB_RW);
	fb_node("/dev/togglebank", FB_R);
	fb_node("/dev/proximity", FB_R);
	fb_device_node("/dev/charpanel", "charpanel", FB_W);
	fb_device_node("/dev/magsense_sensor", "magsense", FB_RW);
	fb_magsense_set_calibration("/dev/magsense_sensor", calibration);
}

static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static uint32_t load(const uint32_t *word)
{
	return __atomic_load_n(word, __ATOMIC_RELAXED);
}

static void put_le32(const char *path, uint32_t v)
{
	uint8_t b[4] = { (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16),
			 (uint8_t)(v >> 24) };

	fb_set_value(path, b, sizeof(b));
}

static uint32_t shown32(const char *path, uint32_t *len)
{
	uint8_t b[4] = { 0 };

	*len = (uint32_t)fb_shown(path, b, sizeof(b));
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
	       (uint32_t)b[3] << 24;
}

/* The inputs onto the board; words out of range leave the last good one. */
static void apply_inputs(struct fb_panel *s, int64_t t)
{
	uint32_t d = load(&panel->in_distance), h = load(&panel->in_heading);

	s->switches = load(&panel->in_switches) & FB_PANEL_SWITCHES;
	put_le32("/dev/togglebank", s->switches);
	/* Drifting, the obstacle comes from 105 cm to 15 cm and back. */
	if (load(&panel->in_moving)) {
		int64_t phase = t / 60 % 180;
		s->distance = (uint32_t)(15 + (phase < 90 ? 90 - phase : phase - 90));
	} else if (d <= FB_PANEL_MAX_DISTANCE) {
		s->distance = d;
	}
	put_le32("/dev/proximity", s->distance);
	if (load(&panel->in_turning))
		s->heading = (uint32_t)(t / 100 % 360);	/* 10 degrees a second */
	else if (h < 360)
		s->heading = h;
	fb_magsense_set_heading("/dev/magsense_sensor", s->heading);
}

static void gather(struct fb_panel *s)
{
	struct fb_charpanel lcd;
	struct fb_magsense compass;
	uint8_t beep[64];
	size_t n;

	s->gpio_con = fb_gpio(0x240);
	s->gpio_dat = fb_gpio(0x244);
	s->gpio_pud = fb_gpio(0x248);
	s->led_open = fb_open_count("/dev/corelamp");
	n = fb_shown("/dev/buzzer", beep, sizeof(beep));
	s->buzzer = n ? beep[n - 1] : 0;
	s->segment = shown32("/dev/segment", &s->segment_len);
	s->digits = shown32("/dev/boarddigit", &s->digits_len);
	s->dots_len = (uint32_t)fb_shown("/dev/pixelgrid", s->dots, sizeof(s->dots));

	memset(s->lcd, 0, sizeof(s->lcd));
	s->lcd_cursor = 0;
	s->lcd_flags = 0;
	if (fb_charpanel_get("/dev/charpanel", &lcd) == 0) {
		memcpy(s->lcd, lcd.line, sizeof(s->lcd));
		s->lcd_cursor = lcd.cursor;
		s->lcd_flags = (lcd.display ? FB_PANEL_LCD_DISPLAY : 0) |
			       (lcd.cursor_on ? FB_PANEL_LCD_CURSOR : 0) |
			       (lcd.blink ? FB_PANEL_LCD_BLINK : 0);
	}
	s->compass_flags = 0;
	memset(s->in_use, 0, sizeof(s->in_use));
	if (fb_magsense_get("/dev/magsense_sensor", &compass) == 0) {
		s->heading = compass.heading;
		memcpy(s->in_use, compass.in_use, sizeof(s->in_use));
		s->compass_flags =
			(compass.calibrated ? FB_PANEL_COMPASS_CALIBRATED : 0) |
			(compass.applied ? FB_PANEL_COMPASS_APPLIED : 0);
	}
}

/* Whether this process is the one to publish now. */
static int publishing(void)
{
	pid_t owner = (pid_t)__atomic_load_n(&panel->owner, __ATOMIC_ACQUIRE);

	if (owner == me)
		return 1;
	if (owner > 0 && (kill(owner, 0) == 0 || errno == EPERM))
		return 0;
	return __atomic_compare_exchange_n(&panel->owner, &owner, me, 0,
					   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static void publish(const struct fb_panel *s, unsigned int *stuck)
{
	uint32_t seq = __atomic_load_n(&panel->seq, __ATOMIC_ACQUIRE);

	if ((seq & 1) && ++*stuck < STUCK_ROUNDS)
		return;
	/* Odd for good: take it over, as if that write had ended. */
	if (seq & 1)
		seq++;
	*stuck = 0;
	if (!__atomic_compare_exchange_n(&panel->seq, &seq, seq + 1, 0,
					 __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	memcpy((char *)panel + BOARD_FROM, (const char *)s + BOARD_FROM,
	       BOARD_TO - BOARD_FROM);
	__atomic_store_n(&panel->seq, seq + 2, __ATOMIC_RELEASE);
}

/* One round: the inputs onto the board and the board into the panel. */
static void frame(void)
{
	static unsigned int stuck;

	if (!publishing())
		return;
	apply_inputs(&staged, now_ms());
	gather(&staged);
	staged.frames++;
	publish(&staged, &stuck);
}

static void *publisher(void *arg)
{
	struct timespec pause = { 0, PERIOD_NS };

	(void)arg;
	/* So that top -H and the benchmark tell it from the program's own. */
	pthread_setname_np(pthread_self(), "board-panel");
	for (;;) {
		nanosleep(&pause, NULL);
		pthread_mutex_lock(&framing);
		if (!ended)
			frame();
		pthread_mutex_unlock(&framing);
	}
	return NULL;
}

/*
 * As the process ends normally (exit(), a return from main, a JVM's exit),
 * after the program's own exit handlers: what it wrote just before may
 * come after the thread's last round.  Not in a child forked without an
 * exec: its frame count is a copy of the publisher's, and the lock it
 * copied may be held for good.
 */
__attribute__((destructor)) static void last_frame(void)
{
	if (!panel || me != getpid())
		return;
	pthread_mutex_lock(&framing);
	frame();
	ended = 1;
	pthread_mutex_unlock(&framing);
}

/* A new panel file gets its header and the inputs a person starts with. */
static void first_use(struct fb_panel *p)
{
	p->version = FB_PANEL_VERSION;
	p->size = FB_PANEL_BYTES;
	p->in_switches = 0x05;
	p->in_distance = 60;
	p->in_moving = 1;
	p->in_turning = 1;
	__atomic_store_n(&p->magic, FB_PANEL_MAGIC, __ATOMIC_RELEASE);
}

static struct fb_panel *map_panel(const char *path)
{
	struct stat st;
	void *p;
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);

	if (fd < 0)
		return NULL;
	if (fstat(fd, &st) != 0 ||
	    (st.st_size < FB_PANEL_BYTES && ftruncate(fd, FB_PANEL_BYTES) != 0)) {
		close(fd);
		return NULL;
	}
	p = mmap(NULL, FB_PANEL_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	return p == MAP_FAILED ? NULL : p;
}

__attribute__((constructor)) static void virtual_board(void)
{
	const char *path = getenv(FB_PANEL_ENV);
	pthread_attr_t attr;
	pthread_t thread;
	sigset_t all, old;

	if (!path || !*path)
		return;
	panel = map_panel(path);
	if (!panel) {
		fprintf(stderr, "virtual board: cannot map the panel %s: %s\n",
			path, strerror(errno));
		return;
	}
	if (__atomic_load_n(&panel->magic, __ATOMIC_ACQUIRE) != FB_PANEL_MAGIC)
		first_use(panel);
	if (panel->version != FB_PANEL_VERSION || panel->size != FB_PANEL_BYTES) {
		fprintf(stderr, "virtual board: %s is no panel of this board\n", path);
		return;
	}
	set_up_board();
	/* A whole board, with nothing of the machine's at its nodes' paths:
	 * they are there for stat too, as on the board. */
	core_show_paths();
	me = getpid();
	__atomic_store_n(&panel->owner, me, __ATOMIC_RELEASE);
	/* The switches and the obstacle are there before the program's first
	 * instruction, not a round of the thread later. */
	frame();

	/* The program's signals stay the program's. */
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	pthread_attr_init(&attr);
	pthread_attr_setstack(&attr, stack, sizeof(stack));
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	if (pthread_create(&thread, &attr, publisher, NULL) != 0)
		fprintf(stderr, "virtual board: no publisher thread\n");
	pthread_attr_destroy(&attr);
	pthread_sigmask(SIG_SETMASK, &old, NULL);
}
