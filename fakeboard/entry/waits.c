/*
 * The waits: poll, ppoll, select and pselect over emulated and other
 * descriptors together.
 */
#define _GNU_SOURCE
#include "entry.h"
#include "kshim.h"

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/select.h>
#include <time.h>

/* How often a wait that includes emulated nodes looks at them again. */
#define WAIT_SLICE_NS 2000000

static int64_t ts_ns(const struct timespec *ts)
{
	/* The cast comes before the multiplication, so the product is 64 bits wide even where time_t
	   has only 32. */
	return (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec;
}

static struct timespec ns_ts(int64_t ns)
{
	/* 2500000000 ns splits into 2 s and 500000000 ns, which keeps tv_nsec below a full second as
	   ppoll demands. */
	struct timespec ts = { ns / 1000000000, ns % 1000000000 };

	return ts;
}

/*
 * poll over emulated and other descriptors together: the emulated ones
 * are asked with the board locked, the others by the kernel in short
 * waits in between, until one is ready or the time is up.  timeout_ns
 * < 0 waits for ever.
 */
#define WAIT_MAX FD_SETSIZE

static int wait_fds(struct pollfd *fds, nfds_t nfds, int64_t timeout_ns,
		    const sigset_t *mask)
{
	REAL(ppoll, int (*)(struct pollfd *, nfds_t, const struct timespec *,
			    const sigset_t *));
	/* An end of -1 stands for no deadline. Otherwise the deadline is fixed once here, so the
	   rounds below cannot stretch the total wait. */
	int64_t end = timeout_ns < 0 ? -1 : kshim_now_ns() + timeout_ns;
	struct pollfd other[WAIT_MAX];
	int where[WAIT_MAX], mine[WAIT_MAX];
	nfds_t nother = 0, nmine = 0;

	/* The arrays above have WAIT_MAX places, so a longer list is refused before anything is stored
	   in them. */
	if (nfds > WAIT_MAX) {
		errno = EINVAL;
		return -1;
	}
	/* Splits the list in two. mine holds the indexes of emulated entries, while other holds copies
	   for the kernel, with where giving each copy's place in fds so that its result can go back
	   there. */
	for (nfds_t i = 0; i < nfds; i++) {
		fds[i].revents = 0;
		if (core_emulated(fds[i].fd)) {
			mine[nmine++] = (int)i;
		} else {
			other[nother] = fds[i];
			where[nother++] = (int)i;
		}
	}
	for (;;) {
		int ready = 0, r;
		int64_t left = end < 0 ? WAIT_SLICE_NS : end - kshim_now_ns();
		struct timespec slice;

		core_lock();
		for (nfds_t k = 0; k < nmine; k++) {
			struct pollfd *p = &fds[mine[k]];

			/* Asked again in each round because another thread may close the descriptor between
			   two rounds, when no lock is held. Such an entry then reports POLLNVAL, as poll does
			   for a closed descriptor. */
			p->revents = core_emulated(p->fd) ?
					     core_ready(p->fd, p->events) :
					     POLLNVAL;
			ready += p->revents != 0;
		}
		core_unlock();
		/* With an emulated entry ready, the kernel is still asked, but without waiting, so the
		   count covers both kinds. A deadline already passed also becomes 0, since ppoll rejects a
		   negative time. */
		if (ready || left < 0)
			left = 0;
		/* With 5 ms to wait and nothing ready, the rounds sleep about 2, 2 and 1 ms. */
		slice = ns_ts(left < WAIT_SLICE_NS ? left : WAIT_SLICE_NS);
		/* Runs without the board lock, so other threads can make an emulated node ready meanwhile.
		   With nother at 0 it is simply the sleep between rounds, and a signal still ends it with
		   EINTR. */
		r = real_ppoll(other, nother, &slice, mask);
		if (r < 0)
			return r;
		for (nfds_t k = 0; k < nother; k++) {
			fds[where[k]].revents = other[k].revents;
			ready += other[k].revents != 0;
		}
		/* The deadline is tested after both kinds were asked, so a timeout of 0 still gets one
		   full look. */
		if (ready || (end >= 0 && kshim_now_ns() >= end))
			return ready;
	}
}

static int any_emulated(const struct pollfd *fds, nfds_t nfds)
{
	for (nfds_t i = 0; i < nfds; i++)
		if (core_emulated(fds[i].fd))
			return 1;
	return 0;
}

ENTRY(int) fb_entry_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	REAL(poll, int (*)(struct pollfd *, nfds_t, int));

	if (!any_emulated(fds, nfds))
		return real_poll(fds, nfds, timeout);
	/* The LL constant widens the product: the largest int of milliseconds would overflow 32 bits
	   as nanoseconds. */
	return wait_fds(fds, nfds, timeout < 0 ? -1 : timeout * 1000000LL,
			NULL);
}

ENTRY(int) fb_entry___poll_chk(struct pollfd *fds, nfds_t nfds, int timeout,
			       size_t fdslen)
{
	/* Dividing the buffer size avoids an overflow in nfds times the entry size. A 20-byte buffer
	   holds two 8-byte entries, so nfds of 3 ends in __chk_fail. */
	if (fdslen / sizeof(*fds) < nfds)
		__chk_fail();
	return fb_entry_poll(fds, nfds, timeout);
}

ENTRY(int) fb_entry_ppoll(struct pollfd *fds, nfds_t nfds,
			  const struct timespec *timeout, const sigset_t *mask)
{
	REAL(ppoll, int (*)(struct pollfd *, nfds_t, const struct timespec *,
			    const sigset_t *));

	if (!any_emulated(fds, nfds))
		return real_ppoll(fds, nfds, timeout, mask);
	return wait_fds(fds, nfds, timeout ? ts_ns(timeout) : -1, mask);
}

ENTRY(int) fb_entry___ppoll_chk(struct pollfd *fds, nfds_t nfds,
				const struct timespec *timeout,
				const sigset_t *mask, size_t fdslen)
{
	if (fdslen / sizeof(*fds) < nfds)
		__chk_fail();
	return fb_entry_ppoll(fds, nfds, timeout, mask);
}

/* select's sets as poll's entries, as the kernel reads them. */
#define SELECT_IN (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR)
/* POLLERR is in this set and in SELECT_IN, so an error wakes readers and writers alike. A hang-up
   counts as readable only. */
#define SELECT_OUT (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR)
#define SELECT_EX POLLPRI

static int sets_have_emulated(int nfds, const fd_set *r, const fd_set *w,
			      const fd_set *e)
{
	/* The bound at FD_SETSIZE keeps FD_ISSET inside the sets however large nfds is. */
	for (int fd = 0; fd < nfds && fd < FD_SETSIZE; fd++)
		if (core_emulated(fd) && ((r && FD_ISSET(fd, r)) ||
					(w && FD_ISSET(fd, w)) ||
					(e && FD_ISSET(fd, e))))
			return 1;
	return 0;
}

static int select_fds(int nfds, fd_set *r, fd_set *w, fd_set *e,
		      int64_t timeout_ns, const sigset_t *mask)
{
	struct pollfd fds[FD_SETSIZE];
	nfds_t n = 0;
	int count = 0;

	if (nfds > FD_SETSIZE)
		nfds = FD_SETSIZE;
	for (int fd = 0; fd < nfds; fd++) {
		short ev = (short)((r && FD_ISSET(fd, r) ? POLLIN : 0) |
				   (w && FD_ISSET(fd, w) ? POLLOUT : 0) |
				   (e && FD_ISSET(fd, e) ? POLLPRI : 0));

		/* Descriptors that are in none of the sets get no entry, so n may be far below nfds. */
		if (ev)
			fds[n++] = (struct pollfd){ .fd = fd, .events = ev };
	}
	if (wait_fds(fds, n, timeout_ns, mask) < 0)
		return -1;
	/* A separate pass before any bit is cleared, so a failure with EBADF leaves the caller's sets
	   as they were. */
	for (nfds_t i = 0; i < n; i++) {
		if (fds[i].revents & POLLNVAL) {
			errno = EBADF;
			return -1;
		}
	}
	for (nfds_t i = 0; i < n; i++) {
		int fd = fds[i].fd;
		short got = fds[i].revents;

		if (r && FD_ISSET(fd, r) && !(got & SELECT_IN))
			FD_CLR(fd, r);
		if (w && FD_ISSET(fd, w) && !(got & SELECT_OUT))
			FD_CLR(fd, w);
		if (e && FD_ISSET(fd, e) && !(got & SELECT_EX))
			FD_CLR(fd, e);
		/* Counts bits left set, not descriptors, as select does: one that is both readable and
		   writable adds 2. After a timeout every asked bit has been cleared and the sum is 0. */
		count += (r && FD_ISSET(fd, r)) + (w && FD_ISSET(fd, w)) +
			 (e && FD_ISSET(fd, e));
	}
	return count;
}

ENTRY(int) fb_entry_select(int nfds, fd_set *r, fd_set *w, fd_set *e,
			   struct timeval *timeout)
{
	REAL(select, int (*)(int, fd_set *, fd_set *, fd_set *,
			     struct timeval *));
	int64_t ns, end;
	int got;

	if (!sets_have_emulated(nfds, r, w, e))
		return real_select(nfds, r, w, e, timeout);
	ns = timeout ? timeout->tv_sec * 1000000000LL +
			       timeout->tv_usec * 1000LL : -1;
	/* Without a timeout ns is -1 and end means nothing; it is read only under the timeout test
	   below. */
	end = kshim_now_ns() + ns;
	got = select_fds(nfds, r, w, e, ns, NULL);
	if (timeout) {
		/* Linux leaves the time that was left. */
		int64_t left = end - kshim_now_ns();

		/* The wait usually ends a little past the deadline, and a negative rest must not reach the
		   caller. */
		if (left < 0)
			left = 0;
		timeout->tv_sec = (time_t)(left / 1000000000);
		timeout->tv_usec = (suseconds_t)(left % 1000000000 / 1000);
	}
	return got;
}

ENTRY(int) fb_entry_pselect(int nfds, fd_set *r, fd_set *w, fd_set *e,
			    const struct timespec *timeout,
			    const sigset_t *mask)
{
	REAL(pselect, int (*)(int, fd_set *, fd_set *, fd_set *,
			      const struct timespec *, const sigset_t *));

	if (!sets_have_emulated(nfds, r, w, e))
		return real_pselect(nfds, r, w, e, timeout, mask);
	/* Unlike select, the timeout is const here and no remaining time is written back. */
	return select_fds(nfds, r, w, e, timeout ? ts_ns(timeout) : -1, mask);
}

STUB(poll)
STUB(__poll_chk)
STUB(ppoll)
STUB_STACK_ARGS(__ppoll_chk)
STUB_STACK_ARGS(select)
STUB_STACK_ARGS(pselect)
