/*
 * lamptest - the LED module and the LED bridge seen from user space, inside
 * the test VM.  Linked statically with the bridge's own source.
 *
 * Every result is one console line for the host:
 *   VMT ok <name>
 *   VMT fail <name>: <detail>
 *   VMT regs <tag> <con> <dat> <pud>   expected port words ("-": any); the
 *                                      program then waits for a line on
 *                                      stdin while the host reads the port
 *                                      through the VM monitor.
 *   VMT seed <tag> <con> <dat> <pud>   the same wait, while the host stores
 *                                      these words ("-": leave) in the port.
 *
 *   lamptest node <rounds> <seconds>
 *                       node and bridge tests (module loaded, nodes made);
 *                       the race runs at most <rounds> rounds and stops
 *                       early once <seconds> have passed
 *   lamptest unloaded   bridge against a node without its driver
 *   lamptest reloaded   bridge after a second load, then without the node
 *   lamptest load <ko>  one load through finit_module, errno reported
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jni.h>

#include "report.h"

JNIEXPORT jint JNICALL
Java_com_torvane_corelamp_CoreLampActivity_LEDControl(JNIEnv *, jobject, jint);

#define NODE0	"/dev/corelamp"
#define NODE1	"/dev/corelamp1"
#define ANY	(-1LL)

#define CON_OUT	0x11111111LL
#define PUD_DN	0x5555LL

#define MAX_RACERS	8

static int led(int value)
{
	return Java_com_torvane_corelamp_CoreLampActivity_LEDControl(NULL, NULL,
								     value);
}


static void word(long long v)
{
	if (v == ANY)
		printf(" -");
	else
		printf(" 0x%llx", v);
}

/* Hand the port to the host and wait until it is done with it. */
static void port(const char *kind, const char *tag, long long con,
		 long long dat, long long pud)
{
	char line[64];

	printf("VMT %s %s", kind, tag);
	word(con);
	word(dat);
	word(pud);
	printf("\n");
	fflush(stdout);
	if (!fgets(line, sizeof(line), stdin))
		vmt_result(0, tag, "no answer from the host");
}

static void regs(const char *tag, long long con, long long dat, long long pud)
{
	port("regs", tag, con, dat, pud);
}

static void seed(const char *tag, long long con, long long dat, long long pud)
{
	port("seed", tag, con, dat, pud);
}

/* open() as a result: the descriptor, or minus errno. */
static int try_open(const char *path)
{
	int fd = open(path, O_WRONLY);

	return fd < 0 ? -errno : fd;
}

/* LEDControl sets the mirrored pattern after every open's clear. */
static void test_bridge(void)
{
	static const struct {
		int value;
		long long dat;
	} cases[] = {
		{ 5, 0xA0 },		/* the LED path from end to end */
		{ 1, 0x80 },
		{ 0x1FF, 0xFF },	/* only the low byte is written */
		{ -1, 0xFF },
		{ 0x100, 0x00 },
	};
	char tag[48];
	unsigned int i;
	int r;

	regs("loaded-port-untouched", 0, 0, 0);
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(tag, sizeof(tag), "bridge-%#x", cases[i].value);
		r = led(cases[i].value);
		vmt_result(r == 0, tag, "LEDControl(%#x) = %d", cases[i].value, r);
		regs(tag, CON_OUT, cases[i].dat, PUD_DN);
	}
}

/*
 * A second process holds the node through one minor; every other opener,
 * through either minor and through the bridge, gets EBUSY.
 */
static void test_busy(void)
{
	static const char *const nodes[] = { NODE0, NODE1 };
	char name[64];
	int h, o, r, up[2], hold[2];
	pid_t pid;
	char c;

	for (h = 0; h < 2; h++) {
		if (pipe(up) || pipe(hold))
			exit(2);
		pid = fork();
		if (pid == 0) {
			unsigned char b = 0x0F;
			int fd = open(nodes[h], O_WRONLY);

			c = fd >= 0 && write(fd, &b, 1) == 1 ? 'y' : 'n';
			if (write(up[1], &c, 1) != 1)
				_exit(1);
			/* Hold until the parent closes its end. */
			close(hold[1]);
			if (read(hold[0], &c, 1) < 0)
				_exit(1);
			_exit(0);
		}
		close(up[1]);
		close(hold[0]);
		snprintf(name, sizeof(name), "hold-minor%d", h);
		r = read(up[0], &c, 1);
		vmt_result(r == 1 && c == 'y', name, "holder could not open");

		for (o = 0; o < 2; o++) {
			snprintf(name, sizeof(name), "held-minor%d-open-minor%d",
				 h, o);
			r = try_open(nodes[o]);
			vmt_result(r == -EBUSY, name, "open = %d, want -EBUSY", r);
			if (r >= 0)
				close(r);
		}
		snprintf(name, sizeof(name), "held-minor%d-bridge", h);
		r = led(0xFF);
		vmt_result(r == -16, name, "LEDControl = %d, want -16", r);
		snprintf(name, sizeof(name), "held-minor%d-pattern-kept", h);
		regs(name, CON_OUT, 0xF0, PUD_DN);

		/* The open node pins the module. */
		snprintf(name, sizeof(name), "held-minor%d-no-unload", h);
		r = syscall(SYS_delete_module, "corelamp", O_NONBLOCK);
		vmt_result(r < 0 && errno == EWOULDBLOCK, name,
		       "delete_module = %d (%s)", r, strerror(errno));

		close(hold[1]);
		waitpid(pid, NULL, 0);
		close(up[0]);
		snprintf(name, sizeof(name), "released-minor%d-pattern-kept", h);
		regs(name, CON_OUT, 0xF0, PUD_DN);

		/* The next holder starts from all pins low. */
		snprintf(name, sizeof(name), "reopen-after-minor%d", h);
		r = try_open(nodes[1 - h]);
		vmt_result(r >= 0, name, "open = %d", r);
		regs(name, CON_OUT, 0x00, PUD_DN);
		if (r >= 0)
			close(r);
	}
}

/*
 * The race: one racer per CPU.  All meet at a start line, then open
 * together; the winner holds until all have tried.  Racers reach the
 * driver's open one after another, spaced by the locks on the way in, so
 * a round also delays one racer by a step of a sweep: over the rounds the
 * arrivals slide across each other and one lands inside a non-atomic busy
 * check.  A round ends in a second meeting, and racer 0 judges it.
 */
#define SWEEP_STEPS	64
#define SWEEP_STEP	4	/* empty loop turns */

struct race {
	int arrived, phase, stop;
	int rounds, bad_rounds, first_bad, first_wins, first_busy;
	int outcome[MAX_RACERS];	/* 1 won, 0 EBUSY, -errno otherwise */
};

static void meet(struct race *rc, int racers)
{
	int phase = __atomic_load_n(&rc->phase, __ATOMIC_ACQUIRE);
	unsigned int spins = 0;

	if (__atomic_add_fetch(&rc->arrived, 1, __ATOMIC_ACQ_REL) == racers) {
		__atomic_store_n(&rc->arrived, 0, __ATOMIC_RELAXED);
		__atomic_store_n(&rc->phase, phase + 1, __ATOMIC_RELEASE);
		return;
	}
	/* Spin, so all leave at once; yield now and then for a racer
	 * that lost its CPU. */
	while (__atomic_load_n(&rc->phase, __ATOMIC_ACQUIRE) == phase)
		if (++spins % 1024 == 0)
			sched_yield();
}

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void racer(struct race *rc, int me, int racers, int max_rounds,
		  int budget)
{
	double t0 = now();
	int round, fd, i, wins, busy;
	volatile int turn;

	for (round = 0;; round++) {
		meet(rc, racers);
		if (__atomic_load_n(&rc->stop, __ATOMIC_ACQUIRE))
			_exit(0);
		if (round % racers == me)
			for (turn = (round / racers) % SWEEP_STEPS * SWEEP_STEP;
			     turn > 0; turn--)
				;
		fd = open(NODE0, O_WRONLY);
		rc->outcome[me] = fd >= 0 ? 1 : errno == EBUSY ? 0 : -errno;
		meet(rc, racers);
		if (fd >= 0)
			close(fd);
		if (me != 0)
			continue;
		wins = busy = 0;
		for (i = 0; i < racers; i++) {
			wins += rc->outcome[i] == 1;
			busy += rc->outcome[i] == 0;
		}
		if ((wins != 1 || busy != racers - 1) && !rc->bad_rounds++) {
			rc->first_bad = round + 1;
			rc->first_wins = wins;
			rc->first_busy = busy;
		}
		rc->rounds = round + 1;
		if (rc->rounds >= max_rounds || now() - t0 >= budget)
			__atomic_store_n(&rc->stop, 1, __ATOMIC_RELEASE);
	}
}

static void test_race(int max_rounds, int budget)
{
	pid_t pids[MAX_RACERS];
	struct race *rc;
	int i, racers;
	double t0;

	racers = sysconf(_SC_NPROCESSORS_ONLN);
	racers = racers < 2 ? 2 : racers > MAX_RACERS ? MAX_RACERS : racers;
	rc = mmap(NULL, sizeof(*rc), PROT_READ | PROT_WRITE,
		  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (rc == MAP_FAILED)
		exit(2);
	memset(rc, 0, sizeof(*rc));
	/* The host allows the budget on top of its usual wait. */
	printf("VMT fact race-start %d %d %d\n", racers, max_rounds, budget);
	fflush(stdout);
	t0 = now();
	for (i = 0; i < racers; i++) {
		pids[i] = fork();
		if (pids[i] == 0)
			racer(rc, i, racers, max_rounds, budget);
	}
	for (i = 0; i < racers; i++)
		waitpid(pids[i], NULL, 0);
	printf("VMT fact race %d %.1f %d\n", rc->rounds, now() - t0, racers);
	vmt_result(rc->rounds > 0 && rc->bad_rounds == 0,
	       "race-one-winner-per-round",
	       "%d racers: %d of %d rounds wrong, first: round %d, "
	       "%d won, %d EBUSY", racers, rc->bad_rounds, rc->rounds,
	       rc->first_bad, rc->first_wins, rc->first_busy);
	munmap(rc, sizeof(*rc));
}

/* Writes on one holder's file: only the first byte counts, mirrored. */
static void test_writes(void)
{
	static const unsigned char b01[] = { 0x01 }, b80[] = { 0x80 },
		b0f[] = { 0x0F }, b03[] = { 0x03 }, ba5[] = { 0xA5 },
		b3c[] = { 0x3C }, bff[] = { 0xFF }, b00[] = { 0x00 },
		four[] = { 0x01, 0x02, 0x03, 0x04 };
	unsigned char *noaccess;
	struct {
		const char *name;
		const void *buf;
		size_t len;
		ssize_t ret;
		int err;
		long long dat;
	} cases[] = {
		{ "write-0x01", b01, 1, 1, 0, 0x80 },
		{ "write-0x80", b80, 1, 1, 0, 0x01 },
		{ "write-0x0f", b0f, 1, 1, 0, 0xF0 },
		{ "write-0x03", b03, 1, 1, 0, 0xC0 },
		{ "write-0xa5", ba5, 1, 1, 0, 0xA5 },
		{ "write-0x3c", b3c, 1, 1, 0, 0x3C },
		{ "write-0xff", bff, 1, 1, 0, 0xFF },
		{ "write-0x00", b00, 1, 1, 0, 0x00 },
		{ "write-four-bytes", four, 4, 4, 0, 0x80 },
		/* Nothing may be fetched past the length. */
		{ "write-zero-length", bff, 0, 0, 0, 0x80 },
		{ "write-zero-length-null", NULL, 0, 0, 0, 0x80 },
		/* An unreadable buffer leaves the LEDs alone. */
		{ "write-fault-null", NULL, 1, -1, EFAULT, 0x80 },
		{ "write-fault-noaccess", NULL, 1, -1, EFAULT, 0x80 },
	};
	unsigned int i;
	ssize_t r;
	char c;
	int fd;

	noaccess = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS,
			-1, 0);
	if (noaccess == MAP_FAILED)
		exit(2);
	cases[sizeof(cases) / sizeof(cases[0]) - 1].buf = noaccess;

	fd = open(NODE0, O_WRONLY);
	vmt_result(fd >= 0, "open-for-writes", "open: %s", strerror(errno));
	if (fd < 0)
		return;
	for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		r = write(fd, cases[i].buf, cases[i].len);
		vmt_result(r == cases[i].ret && (r >= 0 || errno == cases[i].err),
		       cases[i].name, "write = %zd (%s), want %zd",
		       r, strerror(errno), cases[i].ret);
		regs(cases[i].name, CON_OUT, cases[i].dat, PUD_DN);
	}
	close(fd);

	/* There is no read operation. */
	fd = open(NODE0, O_RDWR);
	errno = 0;
	r = fd >= 0 ? read(fd, &c, 1) : -2;
	vmt_result(r == -1 && errno == EINVAL, "read-refused",
	       "read = %zd (%s)", r, strerror(errno));
	if (fd >= 0)
		close(fd);
	munmap(noaccess, 4096);
}

/*
 * With the port's other bits set from outside: open rewrites only what it
 * owns, a refused open, a write and a release touch only what they own.
 */
static void test_seeded(void)
{
	int fd, r;
	char c = 0x01;

	seed("seed-before-open", 0x22222222, 0xDEADBEFF, 0xA5A5FFFF);
	fd = open(NODE0, O_WRONLY);
	vmt_result(fd >= 0, "seeded-open", "open: %s", strerror(errno));
	if (fd < 0)
		return;
	regs("seeded-open", CON_OUT, 0xDEADBE00, 0xA5A55555);

	seed("seed-while-held", 0x22222222, 0xDEADBEFF, 0xA5A5FFFF);
	r = try_open(NODE1);
	vmt_result(r == -EBUSY, "seeded-refused-open", "open = %d", r);
	regs("seeded-refused-open", 0x22222222, 0xDEADBEFF, 0xA5A5FFFF);

	/* The data register is written whole. */
	r = write(fd, &c, 1);
	vmt_result(r == 1, "seeded-write", "write = %d", r);
	regs("seeded-write", 0x22222222, 0x80, 0xA5A5FFFF);

	seed("seed-before-release", ANY, 0xDEADBEEF, ANY);
	close(fd);
	regs("seeded-release", 0x22222222, 0xDEADBEEF, 0xA5A5FFFF);
}

static void test_unloaded(void)
{
	int r = led(5);

	/* The node stays, its driver is gone. */
	vmt_result(r == -ENXIO, "bridge-unloaded", "LEDControl = %d, want %d",
	       r, -ENXIO);
}

static void test_reloaded(void)
{
	int r;

	regs("reloaded-port-fresh", 0, 0, 0);
	r = led(5);
	vmt_result(r == 0, "bridge-reloaded", "LEDControl = %d", r);
	regs("bridge-reloaded", CON_OUT, 0xA0, PUD_DN);

	unlink(NODE0);
	r = led(5);
	vmt_result(r == -ENOENT, "bridge-no-node", "LEDControl = %d, want %d",
	       r, -ENOENT);
	regs("bridge-no-node", CON_OUT, 0xA0, PUD_DN);
}

static void test_load(const char *ko)
{
	int fd = open(ko, O_RDONLY | O_CLOEXEC);
	long r;

	r = fd < 0 ? -1 : syscall(SYS_finit_module, fd, "", 0);
	vmt_result(r < 0 && errno == EBUSY, "load-major-taken",
	       "finit_module = %ld (%s), want EBUSY", r, strerror(errno));
	if (fd >= 0)
		close(fd);
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";

	if (!strcmp(mode, "node") && argc > 3) {
		test_bridge();
		test_busy();
		test_race(atoi(argv[2]), atoi(argv[3]));
		test_writes();
		test_seeded();
	} else if (!strcmp(mode, "unloaded")) {
		test_unloaded();
	} else if (!strcmp(mode, "reloaded")) {
		test_reloaded();
	} else if (!strcmp(mode, "load") && argc > 2) {
		test_load(argv[2]);
	} else {
		fprintf(stderr,
			"usage: lamptest node <rounds> <seconds>|unloaded|"
			"reloaded|load <ko>\n");
		return 2;
	}
	/* Failures are on the console; the status only tells a crash. */
	return 0;
}
