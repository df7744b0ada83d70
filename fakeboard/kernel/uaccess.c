/*
 * User memory: copies that fault like the kernel's, and the bytes the
 * call being made fetched already, served from where it keeps them.
 */
#include "kshim.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/*
 * The bytes go through a pipe: the host kernel (or the emulator) checks
 * both buffers and fails with EFAULT where a load or store would fault.
 * Raw system calls, so an interposed read() or write() never sees them.
 */
static int kshim_pipe[2] = { -1, -1 };
static pid_t kshim_pipe_pid;
static pthread_mutex_t kshim_pipe_lock = PTHREAD_MUTEX_INITIALIZER;

static int kshim_copy(void *dst, const void *src, size_t n)
{
	unsigned char *out = dst, drain[4096];
	const unsigned char *in = src;
	int ret = 0;

	pthread_mutex_lock(&kshim_pipe_lock);
	/* A forked child gets a pipe of its own: one killed in the middle of
	 * a copy must leave no bytes for another process to read. */
	if (kshim_pipe[0] >= 0 && kshim_pipe_pid != getpid()) {
		syscall(SYS_close, kshim_pipe[0]);
		syscall(SYS_close, kshim_pipe[1]);
		kshim_pipe[0] = kshim_pipe[1] = -1;
	}
	if (kshim_pipe[0] < 0) {
		if (syscall(SYS_pipe2, kshim_pipe, O_CLOEXEC)) {
			perror("kshim: pipe");
			abort();
		}
		kshim_pipe_pid = getpid();
	}
	while (n > 0) {
		size_t chunk = n < sizeof(drain) ? n : sizeof(drain);
		long w = syscall(SYS_write, kshim_pipe[1], in, chunk);

		if (w <= 0) {
			ret = -EFAULT;
			break;
		}
		if (syscall(SYS_read, kshim_pipe[0], out, (size_t)w) != w) {
			/* The destination faulted: empty the pipe again. */
			if (syscall(SYS_read, kshim_pipe[0], drain, (size_t)w) != w)
				abort();
			ret = -EFAULT;
			break;
		}
		in += w;
		out += w;
		n -= (size_t)w;
	}
	pthread_mutex_unlock(&kshim_pipe_lock);
	return ret;
}

void kshim_forked_child(void)
{
	/* The parent's pipe is the parent's: bytes must not cross. */
	pthread_mutex_init(&kshim_pipe_lock, NULL);
	if (kshim_pipe[0] >= 0) {
		syscall(SYS_close, kshim_pipe[0]);
		syscall(SYS_close, kshim_pipe[1]);
		kshim_pipe[0] = kshim_pipe[1] = -1;
	}
}

/* Each thread's own: another thread's fetch is no business of its.  A
 * few bytes of the initial block, which even a library loaded late has
 * room for: no lookup at each copy. */
static __thread __attribute__((tls_model("initial-exec"))) struct {
	uintptr_t user;
	const unsigned char *copy;
	size_t len;
} kshim_fetch;

void kshim_fetched(const void *user, const void *copy, size_t len)
{
	kshim_fetch.user = (uintptr_t)user;
	kshim_fetch.copy = copy;
	kshim_fetch.len = copy ? len : 0;
}

/* Whether [at, at + n) lies in what the call fetched. */
static int kshim_fetched_holds(uintptr_t at, size_t n)
{
	return at >= kshim_fetch.user && n <= kshim_fetch.len &&
	       at - kshim_fetch.user <= kshim_fetch.len - n;
}

int kshim_copy_from_user(void *dst, const void *src, size_t n)
{
	uintptr_t at = (uintptr_t)src;

	if (n && kshim_fetch.len && kshim_fetched_holds(at, n)) {
		memcpy(dst, kshim_fetch.copy + (at - kshim_fetch.user), n);
		return 0;
	}
	return kshim_copy(dst, src, n);
}

int kshim_copy_to_user(void *dst, const void *src, size_t n)
{
	uintptr_t at = (uintptr_t)dst;

	/* What was fetched from there is no longer what the caller has. */
	if (n && kshim_fetch.len && at < kshim_fetch.user + kshim_fetch.len &&
	    kshim_fetch.user < at + n)
		kshim_fetch.len = 0;
	return kshim_copy(dst, src, n);
}
