/*
 * Attaching to the board: board memory, one file of fixed size mapped
 * shared, made by the first process and found by every later one
 * (FAKEBOARD_BOARD, fakeboard.h); the corelamp module's own data mapped
 * from it; and the board's one lock.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct board *board;
static uint8_t *pristine;	/* the module's data as loaded */
static size_t module_bytes;

static void board_boot(void);
static pthread_once_t board_booted = PTHREAD_ONCE_INIT;

void core_boot(void)
{
	pthread_once(&board_booted, board_boot);
}

/* How deep this thread holds the board's lock: it nests, so that what
 * runs inside a call (the panel's publication) may use the board-side
 * functions, which lock it too. */
static __thread __attribute__((tls_model("initial-exec")))
unsigned int lock_depth;

void core_lock(void)
{
	core_boot();
	if (lock_depth++)
		return;
	kshim_mutex_lock(&board->lock);
	procs_sweep();
}

void core_unlock(void)
{
	if (--lock_depth)
		return;
	pthread_mutex_unlock(&board->lock);
}

/* A forked child's thread holds nothing: its parent's hold is the
 * parent's to end. */
static void lock_forked(void)
{
	lock_depth = 0;
}

/*
 * The file: the board, then page-aligned the corelamp module's writable
 * data as it runs, the same as the module loads it, and the GPIO block.
 */
#define MODULE_OFFSET (((sizeof(struct board) + PAGE - 1) / PAGE) * PAGE)

/* The module's .data and .bss, on pages of their own (module-data.ld). */
extern char fb_module_data_start[], fb_module_data_end[];

/*
 * The module's pages whole, the padding between its variables included:
 * byte by byte and out of the address sanitizer's sight, since those
 * bytes belong to no variable it knows.
 */
__attribute__((no_sanitize_address))
static void module_pages_copy(void *dst, const void *src, size_t n)
{
	volatile uint8_t *d = dst;
	const volatile uint8_t *s = src;

	while (n--)
		*d++ = *s++;
}

static size_t board_bytes(void)
{
	return MODULE_OFFSET + 2 * module_bytes + PAGE;
}

static void board_set_up(void)
{
	memcpy(board->magic, BOARD_MAGIC, sizeof(board->magic));
	board->layout = sizeof(struct board);
	board->module_bytes = (uint32_t)module_bytes;
	if (kshim_mutex_init_shared(&board->lock))
		core_die("cannot set up the board's lock");
	kshim_attach(&board->kshim, 1);
	/* The module's data as this process loaded it: what every load of
	 * the module starts from. */
	module_pages_copy(pristine, fb_module_data_start, module_bytes);
	module_pages_copy((uint8_t *)board + MODULE_OFFSET,
			  fb_module_data_start, module_bytes);
}

/* Board memory of this build, set up by whoever came first. */
static void board_settle(const char *where)
{
	int state = BOARD_EMPTY;

	if (__atomic_compare_exchange_n(&board->ready, &state, BOARD_SETTING_UP,
					0, __ATOMIC_ACQ_REL,
					__ATOMIC_ACQUIRE)) {
		board_set_up();
		__atomic_store_n(&board->ready, BOARD_READY, __ATOMIC_RELEASE);
		return;
	}
	for (int i = 0; state != BOARD_READY; i++) {
		struct timespec ms = { 0, 1000000 };

		if (i == 10000)
			core_die("the board in %s is never set up", where);
		nanosleep(&ms, NULL);
		state = __atomic_load_n(&board->ready, __ATOMIC_ACQUIRE);
	}
	if (memcmp(board->magic, BOARD_MAGIC, sizeof(board->magic)) ||
	    board->layout != sizeof(struct board) ||
	    board->module_bytes != module_bytes)
		core_die("%s holds a board of another build", where);
	kshim_attach(&board->kshim, 0);
}

/* The board's descriptor kept by this process: open across its own
 * exec and for whatever it starts, out of the way of tests that count on
 * low numbers. */
int fd_keep_high(int fd)
{
	int high = (int)syscall(SYS_fcntl, fd, F_DUPFD, 100);

	if (high < 0)
		return (int)syscall(SYS_fcntl, fd, F_SETFD, 0) ? -1 : fd;
	syscall(SYS_close, fd);
	return high;
}

/* Whether the descriptor named by link (/proc/.../fd/N) is a board. */
static int fd_is_board(const char *link)
{
	char target[64];
	ssize_t n = readlink(link, target, sizeof(target) - 1);

	if (n < 0)
		return 0;
	target[n] = '\0';
	return strncmp(target, "/memfd:fakeboard", 16) == 0;
}

/*
 * The board named as /proc/PID/fd/N: the descriptor N this process holds
 * when it is the same board (after its own exec, or inherited from the
 * process named, which may have gone since), else a new descriptor on
 * the named one; -1 when neither is there.
 */
static int board_reach(const char *where)
{
	struct stat mine, named;
	char self[64];
	int pid, fd, end = 0;

	if (sscanf(where, "/proc/%d/fd/%d%n", &pid, &fd, &end) != 2 ||
	    where[end] || fd < 0)
		return -1;
	snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
	if (fstat(fd, &mine) == 0 && fd_is_board(self)) {
		if (pid == (int)getpid())
			return fd;
		if (stat(where, &named) != 0 ||
		    (named.st_dev == mine.st_dev && named.st_ino == mine.st_ino))
			return fd;
	}
	if (pid == (int)getpid() || !fd_is_board(where))
		return -1;
	fd = sys_open(where, O_RDWR | O_CLOEXEC);
	return fd < 0 ? -1 : fd_keep_high(fd);
}

/*
 * FAKEBOARD_BOARD: either a harness's own file, or the processes that
 * hold the board, newest first, as /proc/PID/fd/N separated by colons.
 * The newest may have closed its descriptor before an exec (a spawning
 * helper does); an older one may have ended.
 */
#define NAMES_KEPT 4

static int board_reach_any(const char *names)
{
	char one[64];

	while (*names) {
		size_t len = strcspn(names, ":");

		if (len < sizeof(one)) {
			memcpy(one, names, len);
			one[len] = '\0';
			int fd = board_reach(one);

			if (fd >= 0)
				return fd;
		}
		names += len;
		names += *names == ':';
	}
	return -1;
}

/* This process, then the older names of other processes. */
static void board_name(int fd, const char *before)
{
	char names[NAMES_KEPT * 40];
	int len, kept = 1;

	len = snprintf(names, sizeof(names), "/proc/%d/fd/%d", (int)getpid(),
		       fd);
	while (before && *before && kept < NAMES_KEPT) {
		size_t n = strcspn(before, ":");
		int pid = 0;

		if (sscanf(before, "/proc/%d/", &pid) == 1 &&
		    pid != (int)getpid() && len + 1 + n < sizeof(names)) {
			names[len++] = ':';
			memcpy(names + len, before, n);
			len += (int)n;
			names[len] = '\0';
			kept++;
		}
		before += n;
		before += *before == ':';
	}
	setenv(FB_BOARD_ENV, names, 1);
}

static void board_boot(void)
{
	const char *where = getenv(FB_BOARD_ENV);
	char before[NAMES_KEPT * 40 + 1] = "";
	struct stat st;
	uint8_t *mem;
	int fd, shared = 1;

	module_bytes = (size_t)(fb_module_data_end - fb_module_data_start);
	if (((uintptr_t)fb_module_data_start | module_bytes) % PAGE ||
	    sysconf(_SC_PAGESIZE) != PAGE)
		core_die("the module's data is not on pages of its own");
	if (where && *where && strncmp(where, "/proc/", 6) != 0) {
		/* A harness's own file stays named as it is. */
		shared = 0;
		fd = sys_open(where, O_RDWR | O_CLOEXEC);
		if (fd < 0)
			core_die("cannot attach to the board in %s: %s", where,
				 strerror(errno));
	} else if (where && *where) {
		snprintf(before, sizeof(before), "%s", where);
		fd = board_reach_any(where);
		if (fd < 0)
			core_die("cannot attach to the board in %s: no process on it holds it",
				 where);
	} else {
		/* A new board, for this process and whatever it starts. */
		fd = (int)syscall(SYS_memfd_create, "fakeboard", 0);
		if (fd < 0)
			core_die("no memory for the board: %s",
				 strerror(errno));
		fd = fd_keep_high(fd);
		if (fd < 0)
			core_die("cannot keep the board's descriptor: %s",
				 strerror(errno));
	}
	if (shared) {
		/* Held by this process while it lives, open across its exec
		 * and for its children, whoever made the board. */
		board_name(fd, before);
		where = getenv(FB_BOARD_ENV);
	}
	if (fstat(fd, &st))
		core_die("cannot look at the board in %s", where);
	if (st.st_size == 0 && ftruncate(fd, (off_t)board_bytes()))
		core_die("cannot size the board in %s", where);
	else if (st.st_size != 0 && (size_t)st.st_size != board_bytes())
		core_die("%s holds a board of another build", where);
	mem = mmap(NULL, board_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED,
		   fd, 0);
	if (mem == MAP_FAILED)
		core_die("cannot map the board in %s", where);
	board = (struct board *)mem;
	pristine = mem + MODULE_OFFSET + module_bytes;
	board_settle(where);
	/* The module's own data is the board's from here on. */
	if (module_bytes &&
	    mmap(fb_module_data_start, module_bytes, PROT_READ | PROT_WRITE,
		 MAP_SHARED | MAP_FIXED, fd, (off_t)MODULE_OFFSET) ==
		    MAP_FAILED)
		core_die("cannot map the module's data");
	kshim_map_gpio_shared(fd, (long)(MODULE_OFFSET + 2 * module_bytes));
	if (!shared)
		syscall(SYS_close, fd);
	pthread_atfork(NULL, NULL, lock_forked);
	descriptors_adopt();
}

__attribute__((constructor)) static void boot_early(void)
{
	/* Before a JVM reserves its heap, where the GPIO block would sit,
	 * and before it reads the environment that its children get. */
	core_boot();
}

/* A kernel loads a module's data afresh every time. */
void module_data_fresh(void)
{
	module_pages_copy(fb_module_data_start, pristine, module_bytes);
}
