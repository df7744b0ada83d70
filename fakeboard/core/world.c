/*
 * The board's world as a test declares it: its nodes and their drivers,
 * what they answer next, the corelamp module, the GPIO block and the
 * kernel log; and what each node holds for a test to read back, its
 * calls among it.  The test API's core half, each function with the
 * board locked.
 */
#define _GNU_SOURCE
#include "board.h"

#include <errno.h>
#include <string.h>

/* The board's own node paths: never handed to the host's /dev. */
static const char *const board_paths[] = {
	"/dev/corelamp", "/dev/buzzer", "/dev/togglebank", "/dev/segment",
	"/dev/boarddigit", "/dev/pixelgrid", "/dev/proximity",
	"/dev/charpanel", "/dev/magsense_sensor",
};

/* Matches whole paths against used slots only and gives the first hit. The result points into
   board memory, so callers here keep the board locked for as long as they use it. */
struct node *node_find(const char *path)
{
	if (!path)
		return NULL;
	for (int i = 0; i < MAX_NODES; i++)
		if (board->nodes[i].used &&
		    strcmp(board->nodes[i].path, path) == 0)
			return &board->nodes[i];
	return NULL;
}

/* True even when no node is declared at the path: core_path then answers ENOENT instead of letting
   the call through to the host. It reads only the constant table. */
int path_is_boards_own(const char *path)
{
	if (!path || path[0] != '/')
		return 0;
	for (size_t i = 0; i < sizeof(board_paths) / sizeof(*board_paths); i++)
		if (strcmp(board_paths[i], path) == 0)
			return 1;
	return 0;
}

int path_is_board(const char *path)
{
	return path_is_boards_own(path) || node_find(path) != NULL;
}

/* With both access bits set this gives 0444 | 0222 = 0666; with FB_R alone, 0444. */
unsigned int node_mode(const struct node *n)
{
	return ((n->access & FB_R) ? 0444 : 0) | ((n->access & FB_W) ? 0222 : 0);
}

static void module_unload_loaded(void)
{
	if (kshim_module_loaded())
		kshim_module_unload();
}

EXPORT void fb_reset(void)
{
	core_lock();
	/* Files go first, because release needs the node's state, which the memset below wipes. */
	for (int i = 0; i < MAX_FILES; i++) {
		struct ofile *f = &board->files[i];
		struct node *n = file_node(f);

		if (!f->refs || !n)
			continue;
		/* A descriptor left open outlives its node. */
		if (!f->path_only && node_driver(n)->release)
			node_driver(n)->release(&n->dev, &f->file);
		f->file.priv = 0;
		f->node = -1;
	}
	module_unload_loaded();
	memset(board->nodes, 0, sizeof(board->nodes));
	/* Events name their node by slot number, so calls kept past this point would count as those of
	   whatever node takes the slot next. */
	log_clear();
	for (unsigned int off = 0; off < PAGE; off += 4)
		kshim_gpio_write(off, 0);
	kshim_log_clear();
	core_unlock();
}

/* A major for a node whose driver has none of its own: from the
 * kernel's dynamic range, 254 down, one no other node or driver has. */
static unsigned int major_free(void)
{
	for (unsigned int m = 254; m > 0; m--) {
		int taken = 0;

		/* Majors of drivers in the registry count as taken even when no node uses them. With 254
		   and 253 taken, the result is 252. */
		for (unsigned int d = 0; d < fb_driver_count(); d++)
			taken |= fb_driver_at(d)->major == m;
		for (int i = 0; i < MAX_NODES; i++)
			taken |= board->nodes[i].used &&
				 board->nodes[i].major == m;
		if (!taken)
			return m;
	}
	return 0;
}

static int node_add(const char *path, unsigned int access,
		    const char *driver, unsigned int minor)
{
	/* -ENOSPC stands unless the path turns out to be taken or the loop finds an unused slot. */
	int d = fb_driver_find(driver), ret = -ENOSPC;
	const struct fb_driver *drv;

	if (!path || path[0] != '/' ||
	    strlen(path) >= sizeof(board->nodes[0].path))
		return -EINVAL;
	if (d < 0)
		return -ENODEV;
	drv = fb_driver_at((unsigned int)d);
	core_lock();
	if (node_find(path)) {
		ret = -EEXIST;
	} else {
		for (int i = 0; i < MAX_NODES; i++) {
			struct node *n = &board->nodes[i];

			if (n->used)
				continue;
			/* Drivers rely on all-zero state before init. The slot is also still unused while
			   major_free runs, so it does not count itself. */
			memset(n, 0, sizeof(*n));
			n->major = drv->major ? drv->major : major_free();
			n->used = 1;
			strcpy(n->path, path);
			n->access = access;
			n->driver = (unsigned int)d;
			n->dev.minor = minor;
			/* No size of its own: fb_ioctl_arg goes on to the decoder's size, then the driver's. */
			n->ioctl_size = -1;
			if (drv->init)
				drv->init(&n->dev);
			ret = 0;
			break;
		}
	}
	core_unlock();
	return ret;
}

EXPORT int fb_node(const char *path, unsigned int access)
{
	return node_add(path, access, "plain", 0);
}

EXPORT int fb_device_node(const char *path, const char *driver,
			  unsigned int access)
{
	return node_add(path, access, driver, 0);
}

EXPORT int fb_corelamp_node(const char *path, unsigned int minor)
{
	/* The node's mode lets the app open it either way. */
	return node_add(path, FB_RW, "corelamp", minor);
}

/* Only the path is cleared. The slot stays used, so node_add cannot give it to another node while
   open files refer to it, yet the same path can be declared again in another slot. */
EXPORT int fb_remove(const char *path)
{
	struct node *n;
	int ret = -ENOENT;

	core_lock();
	n = node_find(path);
	if (n) {
		/* Like unlinking a node: open descriptors keep working. */
		n->path[0] = '\0';
		ret = 0;
	}
	core_unlock();
	return ret;
}

EXPORT int fb_module_load(void)
{
	int r = -EEXIST;

	core_lock();
	if (!kshim_module_loaded()) {
		/* Only while the module is out: fresh data under a loaded one would change its state
		   beneath it. */
		module_data_fresh();
		r = kshim_module_load();
	}
	core_unlock();
	return r;
}

EXPORT int fb_module_unload(void)
{
	core_lock();
	int r = kshim_module_unload();
	core_unlock();
	return r;
}

EXPORT uint32_t fb_gpio(unsigned int offset)
{
	core_boot();
	return kshim_gpio_read(offset);
}

EXPORT void fb_set_gpio(unsigned int offset, uint32_t val)
{
	core_boot();
	kshim_gpio_write(offset, val);
}

EXPORT const char *fb_klog(unsigned int i)
{
	core_boot();
	return kshim_log_line(i);
}

/* A size of 0 or more takes precedence over the decoder's and the driver's, and keeps a scripted
   answer's bytes from being stored at the argument. With 8, fb_ioctl_arg gives size 8, in 1, out
   0; -1 lifts the override. */
EXPORT int fb_set_ioctl_size(const char *path, long size)
{
	struct node *n;
	int ret = -ENOENT;

	core_lock();
	n = node_find(path);
	if (n) {
		n->ioctl_size = size;
		ret = 0;
	}
	core_unlock();
	return ret;
}

/* -1 means no such node, which keeps it apart from a node with a count of 0. */
EXPORT int fb_open_count(const char *path)
{
	struct node *n;
	int count = -1;

	core_lock();
	n = node_find(path);
	if (n)
		count = n->open_count;
	core_unlock();
	return count;
}

EXPORT size_t fb_shown(const char *path, void *out, size_t max)
{
	struct node *n;
	size_t len = 0;

	core_lock();
	n = node_find(path);
	if (n) {
		/* A longer content is cut to max, and the return value does not tell. */
		len = n->shown_len < max ? n->shown_len : max;
		memcpy(out, n->shown, len);
	}
	core_unlock();
	return len;
}

EXPORT int fb_script(const char *path, enum fb_op op, long result, int err,
		     const void *data, size_t len)
{
	struct node *n;
	int ret = -ENOENT;

	/* Checked before anything is queued, since the bytes are copied into a fixed array in the
	   answer. */
	if (len > ANSWER_BYTES)
		return -E2BIG;
	core_lock();
	n = node_find(path);
	if (n && n->nanswers == MAX_ANSWERS) {
		ret = -ENOSPC;
	} else if (n) {
		/* Appended last; answer_take removes the earliest entry for its operation. With read,
		   write, read queued, a write takes the middle one and both reads keep their order. */
		struct answer *a = &n->answers[n->nanswers++];

		a->op = op;
		a->result = result;
		a->err = err;
		if (len)
			memcpy(a->data, data, len);
		a->len = len;
		ret = 0;
	}
	core_unlock();
	return ret;
}

EXPORT size_t fb_events(const char *path, struct fb_event *out, size_t max)
{
	struct node *n;
	size_t count = 0;

	core_lock();
	n = node_find(path);
	for (uint64_t i = board->first_event; n && i < board->next_event; i++) {
		const struct event *e = &board->events[i % MAX_EVENTS];

		/* Other nodes' calls share the ring and are passed over. */
		if (e->node != n - board->nodes)
			continue;
		/* Counting goes on past max, so a return above max says how many entries would be needed.
		   The data pointer leads into the arena itself, where later calls may overwrite the bytes
		   once the board is unlocked. */
		if (count < max)
			out[count] = (struct fb_event){
				.op = e->op,
				.t_ns = e->t_ns,
				.flags = e->flags,
				.request = e->request,
				.arg = e->arg,
				.count = e->count,
				.result = e->result,
				.err = e->err,
				.data = e->len ? board->arena +
							 e->at % ARENA_BYTES :
						 NULL,
				.len = e->len,
			};
		count++;
	}
	core_unlock();
	return count;
}

/* Calls of this node that log_drop_oldest pushed out; when it is not 0, fb_events no longer starts
   at the node's first call. */
EXPORT uint64_t fb_dropped(const char *path)
{
	struct node *n;
	uint64_t dropped = 0;

	core_lock();
	n = node_find(path);
	if (n)
		dropped = n->dropped;
	core_unlock();
	return dropped;
}
