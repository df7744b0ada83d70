/*
 * The serial port's virtual null-modem cable: two pseudo-terminals, a
 * relay thread copying between their masters.  An end nobody holds
 * reads as hung up on its master, which is how the relay knows whether a
 * person is at the far end.
 */
#define _GNU_SOURCE
#include "nullmodem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define UNHEARD_BYTES NM_UNHEARD_BYTES
#define WAIT_MS 20		/* how soon the relay sees an end come or go */
#define STALL_MS 1000		/* a reader slower than this loses the rest */
#define RECENT_BYTES 256

struct nm_cable {
	int master[2];
	char path[2][64];
	pthread_t relay;
	atomic_int running;
	pthread_mutex_t lock;	/* guards unheard and recent */
	unsigned char unheard[UNHEARD_BYTES];
	size_t unheard_len;
	/* The last bytes each end sent, oldest first, for a viewer. */
	unsigned char recent[2][RECENT_BYTES];
	size_t recent_len[2];
};

static void keep_recent(struct nm_cable *c, int from, const unsigned char *buf,
			size_t len)
{
	unsigned char *r = c->recent[from];
	size_t *have = &c->recent_len[from];

	pthread_mutex_lock(&c->lock);
	if (len >= RECENT_BYTES) {
		memcpy(r, buf + len - RECENT_BYTES, RECENT_BYTES);
		*have = RECENT_BYTES;
	} else {
		size_t drop = *have + len > RECENT_BYTES ? *have + len - RECENT_BYTES : 0;
		memmove(r, r + drop, *have - drop);
		memcpy(r + *have - drop, buf, len);
		*have += len - drop;
	}
	pthread_mutex_unlock(&c->lock);
}

static int hung_up(int master)
{
	struct pollfd p = { .fd = master, .events = POLLIN };

	return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}

/* All of buf into a (non-blocking) master, waiting while its reader lags. */
static ssize_t send_all(int master, const unsigned char *buf, size_t len)
{
	size_t done = 0;

	while (done < len) {
		ssize_t n = write(master, buf + done, len - done);

		if (n > 0) {
			done += (size_t)n;
			continue;
		}
		if (n < 0 && errno != EAGAIN && errno != EINTR)
			return done ? (ssize_t)done : -1;
		struct pollfd p = { .fd = master, .events = POLLOUT };
		if (poll(&p, 1, STALL_MS) != 1 || !(p.revents & POLLOUT))
			break;
	}
	return (ssize_t)done;
}

static size_t unheard_room(struct nm_cable *c)
{
	pthread_mutex_lock(&c->lock);
	size_t room = UNHEARD_BYTES - c->unheard_len;
	pthread_mutex_unlock(&c->lock);
	return room;
}

/* Only the relay adds, so the room it measured is there. */
static void keep_unheard(struct nm_cable *c, const unsigned char *buf,
			 size_t len)
{
	pthread_mutex_lock(&c->lock);
	memcpy(c->unheard + c->unheard_len, buf, len);
	c->unheard_len += len;
	pthread_mutex_unlock(&c->lock);
}

/*
 * What one end's program wrote, to the other end or to the unheard; for
 * the unheard no more than it has room for, the rest waiting in the line
 * (the app's writes block once the line is full too).
 */
static int carry(struct nm_cable *c, int from, int far_present)
{
	unsigned char buf[4096];
	int unheard = from == NM_APP && !far_present;
	size_t want = sizeof(buf);

	if (unheard) {
		size_t room = unheard_room(c);
		if (room < want)
			want = room;
		if (!want)
			return 0;
	}
	ssize_t n = read(c->master[from], buf, want);

	if (n <= 0)
		return 0;
	keep_recent(c, from, buf, (size_t)n);
	if (unheard)
		keep_unheard(c, buf, (size_t)n);
	else
		send_all(c->master[!from], buf, (size_t)n);
	return 1;
}

static void *relay(void *arg)
{
	struct nm_cable *c = arg;

	while (atomic_load(&c->running)) {
		struct pollfd p[2];
		int moved = 0;

		for (int e = 0; e < 2; e++)
			p[e] = (struct pollfd){ .fd = c->master[e], .events = POLLIN };
		poll(p, 2, 0);
		int far_present = !(p[NM_FAR].revents & POLLHUP);
		for (int e = 0; e < 2; e++)
			if (p[e].revents & POLLIN)
				moved |= carry(c, e, far_present);
		if (moved)
			continue;
		/* A hung-up end would end every wait at once: wait on the
		 * others; so would the app's bytes while the unheard is full. */
		for (int e = 0; e < 2; e++)
			if (p[e].revents & POLLHUP)
				p[e].fd = -1;
		if (!far_present && !unheard_room(c))
			p[NM_APP].fd = -1;
		poll(p, 2, WAIT_MS);
	}
	return NULL;
}

/*
 * A new pseudo-terminal whose slave has been opened and closed once (so
 * its master reads as hung up until the next holder) and set raw (so
 * nothing is echoed or translated before a program sets the line up).
 */
static int open_end(char *path, size_t size)
{
	int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);

	if (m < 0)
		return -1;
	if (grantpt(m) || unlockpt(m) || ptsname_r(m, path, size))
		goto fail;
	int s = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (s < 0)
		goto fail;
	struct termios t;
	int set = tcgetattr(s, &t);
	if (set == 0) {
		cfmakeraw(&t);
		set = tcsetattr(s, TCSANOW, &t);
	}
	close(s);
	if (set || fcntl(m, F_SETFL, O_NONBLOCK))
		goto fail;
	return m;
fail:
	close(m);
	return -1;
}

struct nm_cable *nm_plug(void)
{
	struct nm_cable *c = calloc(1, sizeof(*c));

	if (!c)
		return NULL;
	c->master[NM_APP] = open_end(c->path[NM_APP], sizeof(c->path[NM_APP]));
	c->master[NM_FAR] = open_end(c->path[NM_FAR], sizeof(c->path[NM_FAR]));
	if (c->master[NM_APP] < 0 || c->master[NM_FAR] < 0)
		goto fail;
	pthread_mutex_init(&c->lock, NULL);
	atomic_store(&c->running, 1);
	int err = pthread_create(&c->relay, NULL, relay, c);
	if (err) {
		pthread_mutex_destroy(&c->lock);
		errno = err;
		goto fail;
	}
	return c;
fail:
	for (int e = 0; e < 2; e++)
		if (c->master[e] >= 0)
			close(c->master[e]);
	free(c);
	return NULL;
}

int nm_hold(const char *path, int flags)
{
	return open(path, (flags & O_ACCMODE) | O_NOCTTY | O_CLOEXEC);
}

const char *nm_end(const struct nm_cable *c, int end)
{
	return end == NM_APP || end == NM_FAR ? c->path[end] : NULL;
}

int nm_present(const struct nm_cable *c, int end)
{
	return (end == NM_APP || end == NM_FAR) && !hung_up(c->master[end]);
}

size_t nm_unheard(struct nm_cable *c, void *buf, size_t max)
{
	pthread_mutex_lock(&c->lock);
	size_t n = c->unheard_len < max ? c->unheard_len : max;
	if (n) {
		memcpy(buf, c->unheard, n);
		memmove(c->unheard, c->unheard + n, c->unheard_len - n);
		c->unheard_len -= n;
	}
	pthread_mutex_unlock(&c->lock);
	return n;
}

ssize_t nm_speak(struct nm_cable *c, const void *buf, size_t len)
{
	ssize_t n;

	do
		n = write(c->master[NM_APP], buf, len);
	while (n < 0 && errno == EINTR);
	if (n < 0 && errno == EAGAIN)
		n = 0;
	if (n > 0)
		keep_recent(c, NM_FAR, buf, (size_t)n);
	return n;
}

size_t nm_recent(struct nm_cable *c, int from, void *buf, size_t max)
{
	if (from != NM_APP && from != NM_FAR)
		return 0;
	pthread_mutex_lock(&c->lock);
	size_t have = c->recent_len[from], n = have < max ? have : max;
	if (n)
		memcpy(buf, c->recent[from] + have - n, n);
	pthread_mutex_unlock(&c->lock);
	return n;
}

void nm_unplug(struct nm_cable *c)
{
	if (!c)
		return;
	atomic_store(&c->running, 0);
	pthread_join(c->relay, NULL);
	close(c->master[NM_APP]);
	close(c->master[NM_FAR]);
	pthread_mutex_destroy(&c->lock);
	free(c);
}
