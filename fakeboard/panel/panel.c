/*
 * The virtual board: when FAKEBOARD_PANEL names a file, the preloaded
 * board sets up every peripheral at load and publishes what it shows
 * into the panel (panel.h): each change in the call that made it
 * (frame.c), and what changes by itself (the obstacle's drift, the
 * board's turning) from a thread of its own as it changes, which also
 * takes the inputs onto the board as a person sets them.  Nothing is
 * allocated: the thread runs on a static stack, the panel is one mapping.
 *
 * Its nodes are also there by path (stat, lstat, fstatat) and
 * /proc/devices names their drivers, so a program that looks before it
 * opens, as boardcheck does, finds the board as it would find a board.
 *
 * One process takes the inputs at a time, the newest one started on the
 * panel: an older one (a shell that started the program) leaves them
 * while the newer lives and takes over when it has gone.  A process
 * that ends normally publishes one last frame as it goes, with whatever
 * changed without a call (a descriptor closed as another process ended).
 */
#define _GNU_SOURCE
#include "core/core.h"
#include "fakeboard.h"
#include "frame.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The drift's and the turning's steps: the obstacle moves a centimetre
 * every 60 ms, the board turns a degree every 100 ms. */
#define DRIFT_MS 60
#define TURN_MS 100
/* With nothing drifting, the thread still looks this often, for what
 * changes without a call and for a publisher that has gone. */
#define QUIET_NS 100000000L

static struct fb_panel *panel;
static pid_t me;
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

static int64_t now_ns(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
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

/* The inputs onto the board at t (ms); words out of range leave the last
 * good one. */
static void apply_inputs(struct fb_panel_frame *f, int64_t t)
{
	uint32_t d = load(&panel->in_distance), h = load(&panel->in_heading);

	f->switches = load(&panel->in_switches) & FB_PANEL_SWITCHES;
	put_le32("/dev/togglebank", f->switches);
	/* Drifting, the obstacle comes from 105 cm to 15 cm and back. */
	if (load(&panel->in_moving)) {
		int64_t phase = t / DRIFT_MS % 180;
		f->distance = (uint32_t)(15 + (phase < 90 ? 90 - phase : phase - 90));
	} else if (d <= FB_PANEL_MAX_DISTANCE) {
		f->distance = d;
	}
	put_le32("/dev/proximity", f->distance);
	if (load(&panel->in_turning))
		f->heading = (uint32_t)(t / TURN_MS % FB_PANEL_HEADINGS);
	else if (h < FB_PANEL_HEADINGS)
		f->heading = h;
	fb_magsense_set_heading("/dev/magsense_sensor", f->heading);
}

/* Whether this process takes the inputs now. */
static int taking_inputs(void)
{
	pid_t owner = (pid_t)__atomic_load_n(&panel->owner, __ATOMIC_ACQUIRE);

	if (owner == me)
		return 1;
	if (owner > 0 && (kill(owner, 0) == 0 || errno == EPERM))
		return 0;
	return __atomic_compare_exchange_n(&panel->owner, &owner, me, 0,
					   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

/*
 * One round, the board locked: the inputs onto the board when this
 * process takes them, and the whole board published when it shows other
 * than the newest frame, or always (a process's first frame, inputs
 * taken).  The input count it went by.
 */
static uint32_t board_round(int always)
{
	struct fb_panel_frame f;
	/* Before the inputs: a frame that took them took every one set
	 * before its count. */
	uint32_t count = __atomic_load_n(&panel->in_count, __ATOMIC_ACQUIRE);

	frame_newest(&f);
	if (taking_inputs()) {
		apply_inputs(&f, now_ns() / 1000000);
		always |= f.inputs_taken != count;
		f.inputs_taken = count;
	}
	frame_gather(&f, FRAME_ALL);
	frame_publish(&f, always);
	return count;
}

/* How long until something changes by itself: the next step of the drift
 * or of the turning, for the process that takes the inputs; QUIET_NS at
 * most. */
static long quiet_for(void)
{
	int64_t t = now_ns(), next = t + QUIET_NS;

	if ((pid_t)load((const uint32_t *)&panel->owner) != me)
		return QUIET_NS;
	if (load(&panel->in_moving))
		next = (t / 1000000 / DRIFT_MS + 1) * DRIFT_MS * 1000000;
	if (load(&panel->in_turning)) {
		int64_t turn = (t / 1000000 / TURN_MS + 1) * TURN_MS * 1000000;

		next = turn < next ? turn : next;
	}
	return next - t < QUIET_NS ? (long)(next - t) : QUIET_NS;
}

static void *publisher(void *arg)
{
	uint32_t seen;

	(void)arg;
	/* So that top -H and the benchmark tell it from the program's own. */
	pthread_setname_np(pthread_self(), "board-panel");
	core_lock();
	seen = load(&panel->in_count);
	core_unlock();
	for (;;) {
		struct timespec wait = { 0, quiet_for() };

		/* Woken by a viewer's input, or when something is due. */
		syscall(SYS_futex, &panel->in_count, FUTEX_WAIT, seen, &wait,
			NULL, 0);
		core_lock();
		if (!ended)
			seen = board_round(0);
		core_unlock();
	}
	return NULL;
}

/*
 * As the process ends normally (exit(), a return from main, a JVM's exit),
 * after the program's own exit handlers.  Not in a child forked without
 * an exec: the board it copied was its parent's to publish.
 */
__attribute__((destructor)) static void last_frame(void)
{
	if (!panel || me != getpid())
		return;
	core_lock();
	board_round(0);
	ended = 1;
	core_unlock();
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
	struct fb_panel *p;

	if (!path || !*path)
		return;
	p = map_panel(path);
	if (!p) {
		fprintf(stderr, "virtual board: cannot map the panel %s: %s\n",
			path, strerror(errno));
		return;
	}
	if (__atomic_load_n(&p->magic, __ATOMIC_ACQUIRE) != FB_PANEL_MAGIC)
		first_use(p);
	if (p->version != FB_PANEL_VERSION || p->size != FB_PANEL_BYTES) {
		fprintf(stderr, "virtual board: %s is no panel of this board\n", path);
		return;
	}
	set_up_board();
	/* A whole board, with nothing of the machine's at its nodes' paths:
	 * they are there for stat too, as on the board. */
	core_show_paths();
	me = getpid();
	panel = p;
	__atomic_store_n(&panel->owner, me, __ATOMIC_RELEASE);
	frame_attach(panel, me);
	/* The switches and the obstacle are there before the program's first
	 * instruction, not a round of the thread later. */
	core_lock();
	board_round(1);
	core_unlock();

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
