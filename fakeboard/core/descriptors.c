/*
 * Descriptors, the open files they refer to and the processes that hold
 * them.  An open file lies in board memory, shared by every descriptor on
 * it in every process; which of this process's descriptors are emulated,
 * and on which open file, is this process's own table.  The descriptors
 * of a process that has ended close, as a kernel closes them at exit.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static struct {
	int file;
	int holder;		/* a hint: checked before use */
} handles[MAX_FDS];
static int emulated[MAX_FDS];	/* read without the lock: atomics only */

static int stand_in_open(int flags)
{
	REAL(open, int (*)(const char *, int, ...));
	return real_open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
}

int core_emulated(int fd)
{
	return fd >= 0 && fd < MAX_FDS &&
	       __atomic_load_n(&emulated[fd], __ATOMIC_ACQUIRE);
}

static struct proc *proc_of(pid_t pid, int create)
{
	struct proc *free_slot = NULL;

	for (int i = 0; i < MAX_PROCS; i++) {
		if (board->procs[i].pid == pid)
			return &board->procs[i];
		if (!board->procs[i].pid && !free_slot)
			free_slot = &board->procs[i];
	}
	if (!create)
		return NULL;
	if (!free_slot)
		core_die("more than %d processes hold descriptors", MAX_PROCS);
	free_slot->pid = pid;
	free_slot->holders = 0;
	if (free_slot - board->procs >= board->procs_top)
		board->procs_top = (int)(free_slot - board->procs) + 1;
	return free_slot;
}

/* Descriptor fd of process pid now refers to the open file. */
static int holder_add(pid_t pid, int fd, int file)
{
	for (int h = 0; h < MAX_HOLDERS; h++) {
		struct holder *ho = &board->holders[h];

		if (ho->pid)
			continue;
		ho->pid = pid;
		ho->fd = fd;
		ho->file = file;
		proc_of(pid, 1)->holders++;
		board->files[file].refs++;
		return h;
	}
	core_die("more than %d descriptors on the board", MAX_HOLDERS);
}

/* This process's descriptor fd is emulated, on the open file. */
void fd_hold(int fd, int file)
{
	handles[fd].file = file;
	handles[fd].holder = holder_add(getpid(), fd, file);
	__atomic_store_n(&emulated[fd], 1, __ATOMIC_RELEASE);
}

struct ofile *fd_file(int fd)
{
	return &board->files[handles[fd].file];
}

/* The open file loses a descriptor; the driver lets go of it with its
 * last one, as a kernel calls release. */
static void file_drop(int file)
{
	struct ofile *f = &board->files[file];
	struct node *n = file_node(f);

	if (--f->refs > 0)
		return;
	if (n && !f->path_only) {
		n->open_count--;
		if (node_driver(n)->release)
			node_driver(n)->release(&n->dev, &f->file);
	}
	memset(f, 0, sizeof(*f));
}

/* A descriptor goes; logged when no close call of its own logs it. */
static void holder_remove(int h, int logged)
{
	struct holder *ho = &board->holders[h];
	struct proc *p = proc_of(ho->pid, 0);
	int file = ho->file;
	struct node *n = file_node(&board->files[file]);

	if (!logged && n && !board->files[file].path_only)
		log_call(n, FB_CLOSE);
	if (p && --p->holders == 0)
		p->pid = 0;
	memset(ho, 0, sizeof(*ho));
	file_drop(file);
}

static int holder_find(int fd)
{
	pid_t me = getpid();
	int h = handles[fd].holder;

	if (board->holders[h].pid == me && board->holders[h].fd == fd)
		return h;
	/* A forked child's descriptors were counted by its parent. */
	for (h = 0; h < MAX_HOLDERS; h++)
		if (board->holders[h].pid == me && board->holders[h].fd == fd)
			return h;
	core_die("descriptor %d has no open file", fd);
}

/* This process's emulated descriptor fd goes away. */
void fd_unhold(int fd, int logged)
{
	int h = holder_find(fd);

	__atomic_store_n(&emulated[fd], 0, __ATOMIC_RELEASE);
	holder_remove(h, logged);
}

/* The descriptors of ended processes close, as a kernel closes them at
 * exit. */
void procs_sweep(void)
{
	pid_t me = getpid();
	int saved = errno;

	/* At every lock: only the slots a process ever held. */
	for (int p = 0; p < board->procs_top; p++) {
		pid_t pid = board->procs[p].pid;

		if (!pid || pid == me || kshim_task_alive(pid))
			continue;
		for (int h = 0; h < MAX_HOLDERS; h++)
			if (board->holders[h].pid == pid)
				holder_remove(h, 0);
	}
	errno = saved;
}

static int file_free_slot(void)
{
	for (int i = 0; i < MAX_FILES; i++)
		if (!board->files[i].refs)
			return i;
	return -1;
}

/* A descriptor on the open file, which the caller fills in. */
int fd_new(int flags, int *file)
{
	int fd;

	*file = file_free_slot();
	if (*file < 0) {
		errno = ENFILE;
		return -1;
	}
	fd = stand_in_open(flags);
	if (fd >= MAX_FDS) {
		libc_close(fd);
		errno = EMFILE;
		return -1;
	}
	return fd;
}

/* After exec: descriptors this process held before are its own again
 * where the kernel kept them; the others were closed by the exec. */
void descriptors_adopt(void)
{
	REAL(fstat, int (*)(int, struct stat *));
	struct stat null, st;
	pid_t me = getpid();

	if (stat("/dev/null", &null))
		return;
	kshim_mutex_lock(&board->lock);
	for (int h = 0; h < MAX_HOLDERS; h++) {
		int fd = board->holders[h].fd;

		if (board->holders[h].pid != me)
			continue;
		if (fd < MAX_FDS && real_fstat(fd, &st) == 0 &&
		    S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev) {
			handles[fd].file = board->holders[h].file;
			handles[fd].holder = h;
			__atomic_store_n(&emulated[fd], 1, __ATOMIC_RELEASE);
		} else {
			holder_remove(h, 0);
		}
	}
	pthread_mutex_unlock(&board->lock);
}

int core_dup(int oldfd, int newfd)
{
	if (newfd < 0 || newfd >= MAX_FDS) {
		libc_close(newfd);
		errno = EMFILE;
		return -1;
	}
	fd_hold(newfd, handles[oldfd].file);
	return 0;
}

void core_gone(int fd)
{
	fd_unhold(fd, 0);
}

void core_forked(pid_t child)
{
	for (int fd = 0; fd < MAX_FDS; fd++)
		if (core_emulated(fd))
			holder_add(child, fd, handles[fd].file);
}
