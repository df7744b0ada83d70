/*
 * A lock that works across processes and survives a holder that died:
 * robust where the kernel keeps a thread's list of robust locks, and
 * where it does not (qemu-user) a waiter watches the holder itself.
 */
#include "kshim.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int kshim_mutex_init_shared(pthread_mutex_t *m)
{
	pthread_mutexattr_t a;
	int ret;

	pthread_mutexattr_init(&a);
	pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
	pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
	ret = pthread_mutex_init(m, &a);
	if (ret == ENOTSUP) {
		/* A libc without robust locks: shared all the same. */
		pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_STALLED);
		ret = pthread_mutex_init(m, &a);
	}
	pthread_mutexattr_destroy(&a);
	return ret;
}

int kshim_task_alive(pid_t tid)
{
	char path[32], buf[128];
	const char *state;
	long n;
	int fd;

	if (kill(tid, 0) && errno == ESRCH)
		return 0;
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)tid);
	fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 1;
	n = syscall(SYS_read, fd, buf, sizeof(buf) - 1);
	syscall(SYS_close, fd);
	if (n <= 0)
		return 1;
	buf[n] = '\0';
	state = strrchr(buf, ')');
	return !(state && state[1] && (state[2] == 'Z' || state[2] == 'X'));
}

/*
 * The kernel ends a dead thread's hold on a robust lock from the list
 * each thread hands it.  qemu-user takes no such list (it lies in the
 * guest's memory), so there a process killed inside the lock would keep
 * it for good and every other process on the board would wait forever.
 * With NO_ROBUST_LIST_ENV set (by a test) each thread that takes the lock
 * withdraws its list from the kernel, so that the waiters' own watch
 * below is what ends a dead hold here too, as under qemu-user.
 */
#define NO_ROBUST_LIST_ENV "FAKEBOARD_NO_ROBUST_LIST"

static void robust_list_withdraw(void)
{
	static __thread pid_t withdrawn;	/* the thread that did */
	int saved = errno;
	pid_t tid = (pid_t)syscall(SYS_gettid);

	/* A forked child's thread is another one, its list handed anew. */
	if (withdrawn == tid)
		return;
	syscall(SYS_set_robust_list, NULL, sizeof(struct robust_list_head));
	withdrawn = tid;
	errno = saved;
}

static int kernel_ends_dead_holds(void)
{
	/* 0: not asked yet, 1: it does, -1: it does not, -2: told not to */
	static int known;
	int k = __atomic_load_n(&known, __ATOMIC_RELAXED);

	if (!k) {
		void *head;
		size_t len;

		if (getenv(NO_ROBUST_LIST_ENV))
			k = -2;
		else
			k = syscall(SYS_get_robust_list, 0, &head, &len) &&
					errno == ENOSYS ? -1 : 1;
		__atomic_store_n(&known, k, __ATOMIC_RELAXED);
	}
	if (k == -2)
		robust_list_withdraw();
	return k > 0;
}

/* How often a waiter looks at the holder where the kernel does not. */
#define HOLDER_CHECK_NS 10000000L

/*
 * The lock's word names its holder's thread, as the robust-lock protocol
 * has it: a holder that has ended is marked dead there, as the kernel
 * marks it at the thread's exit, and the next lock takes it over.
 */
static void holder_check(pthread_mutex_t *m)
{
	int *word = &m->__data.__lock;
	int seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
	pid_t tid = seen & FUTEX_TID_MASK;

	if (!tid || (seen & FUTEX_OWNER_DIED) || kshim_task_alive(tid))
		return;
	__atomic_compare_exchange_n(word, &seen,
				    (seen & FUTEX_WAITERS) | FUTEX_OWNER_DIED,
				    0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

static int lock_watching_holder(pthread_mutex_t *m)
{
	for (;;) {
		struct timespec until;
		int ret;

		clock_gettime(CLOCK_REALTIME, &until);
		until.tv_nsec += HOLDER_CHECK_NS;
		if (until.tv_nsec >= 1000000000L) {
			until.tv_sec++;
			until.tv_nsec -= 1000000000L;
		}
		ret = pthread_mutex_timedlock(m, &until);
		if (ret != ETIMEDOUT)
			return ret;
		holder_check(m);
	}
}

int kshim_mutex_lock(pthread_mutex_t *m)
{
	int ret = kernel_ends_dead_holds() ? pthread_mutex_lock(m) :
					      lock_watching_holder(m);

	/* A holder died inside: every change is one short step, so the
	 * state is still whole enough to go on with. */
	if (ret == EOWNERDEAD)
		ret = pthread_mutex_consistent(m);
	if (ret) {
		fprintf(stderr, "kshim: lock: %s\n", strerror(ret));
		abort();
	}
	return 0;
}
