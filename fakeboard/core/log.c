/*
 * The call log and the scripted answers.  The log is two rings in board
 * memory: the calls by number (the first it keeps, the next to come) and
 * their bytes, each call's in one piece, older ones overwritten as new
 * ones need room.  A node's scripted answers wait in order, one queue of
 * them per node.  All with the board locked by the caller; what a test
 * scripts and reads back is world.c's.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <string.h>

/* The oldest call leaves the log; its node counts it. */
static void log_drop_oldest(void)
{
	const struct event *e = &board->events[board->first_event % MAX_EVENTS];

	board->nodes[e->node].dropped++;
	board->first_event++;
}

struct event *log_call(struct node *n, enum fb_op op)
{
	struct event *e;

	if (board->next_event - board->first_event == MAX_EVENTS)
		log_drop_oldest();
	e = &board->events[board->next_event++ % MAX_EVENTS];
	memset(e, 0, sizeof(*e));
	e->node = (int)(n - board->nodes);
	e->op = op;
	e->t_ns = kshim_now_ns();
	e->at = board->arena_next;
	return e;
}

/*
 * Keeps bytes with the newest event, the first FB_EVENT_BYTES of them;
 * older calls whose bytes they overwrite leave the log.  Bytes the
 * caller's memory cannot give are not kept, and -EFAULT says so.
 */
int log_keep(struct event *e, const void *src, size_t len, int user)
{
	uint64_t at = board->arena_next;
	uint8_t *dst;

	if (len > FB_EVENT_BYTES)
		len = FB_EVENT_BYTES;
	/* In one piece: bytes that would cross the end start again at 0. */
	if (at % ARENA_BYTES + len > ARENA_BYTES)
		at += ARENA_BYTES - at % ARENA_BYTES;
	/* Calls are numbered in the order their bytes were placed. */
	while (board->first_event != board->next_event &&
	       board->events[board->first_event % MAX_EVENTS].at + ARENA_BYTES <
		       at + len)
		log_drop_oldest();
	dst = board->arena + at % ARENA_BYTES;
	if (user) {
		if (kshim_copy_from_user(dst, src, len))
			return -EFAULT;
	} else {
		memcpy(dst, src, len);
	}
	board->arena_next = at + len;
	e->at = at;
	e->len = len;
	return 0;
}

/* An empty log (locked). */
void log_clear(void)
{
	board->first_event = board->next_event = 0;
	board->arena_next = 0;
}

int answer_take(struct node *n, enum fb_op op, struct answer *out)
{
	for (size_t i = 0; i < n->nanswers; i++) {
		if (n->answers[i].op != op)
			continue;
		*out = n->answers[i];
		memmove(&n->answers[i], &n->answers[i + 1],
			(n->nanswers - i - 1) * sizeof(*out));
		n->nanswers--;
		return 1;
	}
	return 0;
}

int answer_queued(const struct node *n, enum fb_op op)
{
	for (size_t i = 0; i < n->nanswers; i++)
		if (n->answers[i].op == op)
			return 1;
	return 0;
}
