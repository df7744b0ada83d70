// SPDX-License-Identifier: GPL-2.0
/*
 * The emulated board's drivers in a real kernel, for tests only: each of
 * the board's nodes but the LEDs' is a character device of its own,
 * served by the same driver file the emulated board runs (driver.h).
 *
 * The seam maps onto the kernel: the copy helpers are copy_from_user and
 * copy_to_user, the board's lock a mutex, a node's open file one struct
 * file.  Each node has one operations table, holding only what its driver
 * has, so that what a driver leaves out gets the kernel's own answer.
 *
 * Tests set what the board holds and read what each node received in
 * sysfs, one plain-text value a file, under /sys/kernel/fakeboard/<node>/:
 * every node has "log" (the calls its driver saw, one line each; any
 * write empties it) and "opens"; the plain nodes "value"; the LCD
 * "line1", "line2", "cursor", "display", "cursor_on" and "blink"; the
 * compass "heading", "next_calibration", "calibration_step",
 * "calibration", "calibrations" and "in_use".  Every file is root's
 * alone: what one process sent a node is no other user's to read.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/cdev.h>
#include <linux/ctype.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/wait.h>

#include "driver.h"
#include "fakeboard.h"

#define FAKEBOARD_EVENTS	64	/* per node; later calls are not logged */
#define FAKEBOARD_EVENT_BYTES	64	/* of each call's bytes, logged */
#define FAKEBOARD_PLAIN_BYTES	256	/* a plain node's value */
/* What a write hands its driver in one hold of the board's lock. */
#define FAKEBOARD_WRITE_PIECE	(64 * 1024)

/* One call as its driver saw it. */
struct fakeboard_event {
	enum fb_op op;
	unsigned int flags;		/* open: the file's flags */
	unsigned int request;		/* ioctl */
	size_t count;			/* read, write */
	long result;
	/*
	 * [0]: handed in (written, at the ioctl's argument beforehand);
	 * [1]: handed back (read, stored at the ioctl's argument).
	 */
	size_t len[2];
	u8 data[2][FAKEBOARD_EVENT_BYTES];
};

struct fakeboard_node {
	const char *name;		/* under /dev */
	const struct fb_driver *drv;
	const struct attribute_group *group;
	struct file_operations fops;
	dev_t devt;
	struct cdev cdev;
	struct device *device;
	struct kobject *kobj;
	wait_queue_head_t wait;
	int opens;
	unsigned int nevents;
	unsigned int log_clears;	/* how often "log" was emptied */
	struct fakeboard_event events[FAKEBOARD_EVENTS];
	struct fb_dev dev;
};

struct fakeboard_file {
	struct fakeboard_node *node;
	struct fb_file file;
};

static const struct attribute_group fakeboard_plain_group,
	fakeboard_charpanel_group, fakeboard_magsense_group;

static struct fakeboard_node fakeboard_nodes[] = {
	{ "buzzer", &fb_plain_driver, &fakeboard_plain_group },
	{ "togglebank", &fb_plain_driver, &fakeboard_plain_group },
	{ "segment", &fb_plain_driver, &fakeboard_plain_group },
	{ "boarddigit", &fb_plain_driver, &fakeboard_plain_group },
	{ "pixelgrid", &fb_plain_driver, &fakeboard_plain_group },
	{ "proximity", &fb_plain_driver, &fakeboard_plain_group },
	{ "charpanel", &fb_charpanel_driver, &fakeboard_charpanel_group },
	{ "magsense_sensor", &fb_magsense_driver, &fakeboard_magsense_group },
};

/* The board's one lock: every driver call and every look at a state. */
static DEFINE_MUTEX(fakeboard_lock);
/* The ioctl a driver is running, for fb_ioctl_store's bytes. */
static struct fakeboard_event *fakeboard_ioctl_event;
static struct class *fakeboard_class;
static struct kobject *fakeboard_kobj;

/* ---- what the drivers call (driver.h) ---- */

int fb_copy_from_user(void *dst, const void *src, size_t n)
{
	return copy_from_user(dst, (__force const void __user *)src, n) ?
		-EFAULT : 0;
}

int fb_copy_to_user(void *dst, const void *src, size_t n)
{
	return copy_to_user((__force void __user *)dst, src, n) ? -EFAULT : 0;
}

static void fakeboard_keep(struct fakeboard_event *e, int way,
			   const void *src, size_t n, bool user)
{
	n = min_t(size_t, n, FAKEBOARD_EVENT_BYTES);
	if (user && copy_from_user(e->data[way],
				   (__force const void __user *)src, n))
		n = 0;
	else if (!user)
		memcpy(e->data[way], src, n);
	e->len[way] = n;
}

int fb_ioctl_store(unsigned long arg, const void *src, size_t n)
{
	if (copy_to_user((void __user *)arg, src, n))
		return -EFAULT;
	if (fakeboard_ioctl_event)
		fakeboard_keep(fakeboard_ioctl_event, 1, src, n, false);
	return 0;
}

static struct fakeboard_node *fakeboard_find(const char *path)
{
	unsigned int i;

	if (!path || strncmp(path, "/dev/", 5))
		return NULL;
	for (i = 0; i < ARRAY_SIZE(fakeboard_nodes); i++)
		if (!strcmp(fakeboard_nodes[i].name, path + 5))
			return &fakeboard_nodes[i];
	return NULL;
}

void *fb_state_lock(const char *path, const struct fb_driver *drv, int *err)
{
	struct fakeboard_node *n = fakeboard_find(path);

	if (!n || n->drv != drv) {
		*err = n ? -ENODEV : -ENOENT;
		return NULL;
	}
	mutex_lock(&fakeboard_lock);
	return n->dev.state;
}

void fb_state_unlock(void)
{
	mutex_unlock(&fakeboard_lock);
}

/* ---- the nodes ---- */

/* Locked.  Past the log's end a call goes unlogged, into a spare. */
static struct fakeboard_event *fakeboard_record(struct fakeboard_node *n,
						enum fb_op op)
{
	static struct fakeboard_event spare;
	struct fakeboard_event *e = &spare;

	if (n->nevents < FAKEBOARD_EVENTS)
		e = &n->events[n->nevents++];
	memset(e, 0, sizeof(*e));
	e->op = op;
	return e;
}

static struct fakeboard_file *fakeboard_file_of(struct file *file)
{
	struct fakeboard_file *of = file->private_data;

	/* F_SETFL changes the flags between calls. */
	of->file.flags = (int)file->f_flags;
	return of;
}

static int fakeboard_open(struct inode *inode, struct file *file)
{
	struct fakeboard_node *n = container_of(inode->i_cdev,
						struct fakeboard_node, cdev);
	struct fakeboard_event *e;
	struct fakeboard_file *of;
	int r;

	of = kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		return -ENOMEM;
	of->node = n;
	of->file.flags = (int)file->f_flags;
	mutex_lock(&fakeboard_lock);
	e = fakeboard_record(n, FB_OPEN);
	e->flags = file->f_flags;
	r = n->drv->open ? n->drv->open(&n->dev, &of->file) : 0;
	e->result = r;
	if (!r)
		n->opens++;
	mutex_unlock(&fakeboard_lock);
	if (r) {
		kfree(of);
		return r;
	}
	file->private_data = of;
	return 0;
}

static ssize_t fakeboard_read(struct file *file, char __user *buf,
			      size_t count, loff_t *pos)
{
	struct fakeboard_file *of = fakeboard_file_of(file);
	struct fakeboard_node *n = of->node;
	struct fakeboard_event *e;
	ssize_t r;

	mutex_lock(&fakeboard_lock);
	e = fakeboard_record(n, FB_READ);
	e->count = count;
	r = n->drv->read(&n->dev, &of->file, (__force void *)buf, count);
	e->result = r;
	if (r > 0)
		fakeboard_keep(e, 1, (__force const void *)buf, r, true);
	mutex_unlock(&fakeboard_lock);
	return r;
}

/*
 * A piece at a time, the lock let go in between: however much one write
 * moves, another call waits for one piece at most.  A signal ends it
 * short, as a slow device's write ends, with what was taken.
 */
static ssize_t fakeboard_write(struct file *file, const char __user *buf,
			       size_t count, loff_t *pos)
{
	struct fakeboard_file *of = fakeboard_file_of(file);
	struct fakeboard_node *n = of->node;
	struct fakeboard_event *e;
	unsigned int clears;
	size_t done = 0;
	ssize_t r;

	mutex_lock(&fakeboard_lock);
	e = fakeboard_record(n, FB_WRITE);
	e->count = count;
	fakeboard_keep(e, 0, (__force const void *)buf, count, true);
	clears = n->log_clears;
	for (;;) {
		size_t piece = min_t(size_t, count - done,
				     FAKEBOARD_WRITE_PIECE);
		ssize_t took = n->drv->write(&n->dev, &of->file,
					     (__force const void *)(buf + done),
					     piece);

		if (took < 0) {
			r = done ? (ssize_t)done : took;
			break;
		}
		done += took;
		r = (ssize_t)done;
		if (done == count || (size_t)took < piece ||
		    signal_pending(current))
			break;
		mutex_unlock(&fakeboard_lock);
		cond_resched();
		mutex_lock(&fakeboard_lock);
	}
	/* Emptied meanwhile, the log may hold another call in its place. */
	if (n->log_clears == clears)
		e->result = r;
	mutex_unlock(&fakeboard_lock);
	return r;
}

static long fakeboard_ioctl(struct file *file, unsigned int request,
			    unsigned long arg)
{
	struct fakeboard_file *of = fakeboard_file_of(file);
	struct fakeboard_node *n = of->node;
	struct fakeboard_event *e;
	size_t in = (_IOC_DIR(request) & _IOC_WRITE) ? _IOC_SIZE(request) : 0;
	long r;

	if (n->drv->ioctl_reads >= 0)
		in = n->drv->ioctl_reads;
	mutex_lock(&fakeboard_lock);
	e = fakeboard_record(n, FB_IOCTL);
	e->request = request;
	/* Logged as far as it can be read; the driver says what it needs. */
	if (in)
		fakeboard_keep(e, 0, (const void *)arg, in, true);
	fakeboard_ioctl_event = e;
	r = n->drv->ioctl(&n->dev, &of->file, request, arg);
	fakeboard_ioctl_event = NULL;
	e->result = r;
	mutex_unlock(&fakeboard_lock);
	return r;
}

static __poll_t fakeboard_poll(struct file *file, poll_table *wait)
{
	struct fakeboard_file *of = fakeboard_file_of(file);
	struct fakeboard_node *n = of->node;
	unsigned int mask;

	poll_wait(file, &n->wait, wait);
	mutex_lock(&fakeboard_lock);
	mask = n->drv->poll(&n->dev, &of->file);
	mutex_unlock(&fakeboard_lock);
	return (__force __poll_t)mask;
}

static int fakeboard_release(struct inode *inode, struct file *file)
{
	struct fakeboard_file *of = file->private_data;
	struct fakeboard_node *n = of->node;

	mutex_lock(&fakeboard_lock);
	fakeboard_record(n, FB_CLOSE);
	if (n->drv->release)
		n->drv->release(&n->dev, &of->file);
	n->opens--;
	mutex_unlock(&fakeboard_lock);
	kfree(of);
	return 0;
}

/*
 * The node's operations: only those its driver has, so that a missing
 * one gets the kernel's default answer; the emulated board's seek is the
 * board kernel's default one.
 */
static void fakeboard_fill_fops(struct fakeboard_node *n)
{
	const struct fb_driver *d = n->drv;

	n->fops = (struct file_operations){
		.owner = THIS_MODULE,
		.llseek = default_llseek,
		.read = d->read ? fakeboard_read : NULL,
		.write = d->write ? fakeboard_write : NULL,
		.poll = d->poll ? fakeboard_poll : NULL,
		.unlocked_ioctl = d->ioctl ? fakeboard_ioctl : NULL,
		.open = fakeboard_open,
		.release = fakeboard_release,
	};
}

/* ---- the control directory: sysfs, one value a file ---- */

static struct fakeboard_node *fakeboard_node_of(struct kobject *kobj)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(fakeboard_nodes); i++)
		if (fakeboard_nodes[i].kobj == kobj)
			return &fakeboard_nodes[i];
	return NULL;
}

static char *fakeboard_path(struct fakeboard_node *n, char *buf, size_t size)
{
	snprintf(buf, size, "/dev/%s", n->name);
	return buf;
}

static const char *const fakeboard_op_names[] = {
	[FB_OPEN] = "open", [FB_READ] = "read", [FB_WRITE] = "write",
	[FB_IOCTL] = "ioctl", [FB_CLOSE] = "close",
};

static int fakeboard_emit_bytes(char *buf, int at, const u8 *data,
				size_t len)
{
	if (!len)
		return sysfs_emit_at(buf, at, " -");
	return sysfs_emit_at(buf, at, " %*phN", (int)len, data);
}

/*
 * One line a call, the bytes in hex ("-": none):
 *   open <flags> <result>
 *   read <count> <result> <bytes delivered>
 *   write <count> <result> <bytes handed in>
 *   ioctl <request> <result> <bytes at the argument before> <bytes stored>
 *   close
 * A page holds what fits; "more" ends a log cut short.
 */
static ssize_t log_show(struct kobject *kobj, struct kobj_attribute *attr,
			char *buf)
{
	struct fakeboard_node *n = fakeboard_node_of(kobj);
	unsigned int i;
	int at = 0;

	mutex_lock(&fakeboard_lock);
	for (i = 0; i < n->nevents && at < PAGE_SIZE - 320; i++) {
		const struct fakeboard_event *e = &n->events[i];

		at += sysfs_emit_at(buf, at, "%s", fakeboard_op_names[e->op]);
		switch (e->op) {
		case FB_OPEN:
			at += sysfs_emit_at(buf, at, " 0x%x %ld", e->flags,
					    e->result);
			break;
		case FB_READ:
		case FB_WRITE:
			at += sysfs_emit_at(buf, at, " %zu %ld", e->count,
					    e->result);
			at += fakeboard_emit_bytes(buf, at,
						   e->data[e->op == FB_READ],
						   e->len[e->op == FB_READ]);
			break;
		case FB_IOCTL:
			at += sysfs_emit_at(buf, at, " 0x%x %ld", e->request,
					    e->result);
			at += fakeboard_emit_bytes(buf, at, e->data[0],
						   e->len[0]);
			at += fakeboard_emit_bytes(buf, at, e->data[1],
						   e->len[1]);
			break;
		default:
			break;
		}
		at += sysfs_emit_at(buf, at, "\n");
	}
	if (i < n->nevents || n->nevents == FAKEBOARD_EVENTS)
		at += sysfs_emit_at(buf, at, "more\n");
	mutex_unlock(&fakeboard_lock);
	return at;
}

static ssize_t log_store(struct kobject *kobj, struct kobj_attribute *attr,
			 const char *buf, size_t count)
{
	struct fakeboard_node *n = fakeboard_node_of(kobj);

	mutex_lock(&fakeboard_lock);
	n->nevents = 0;
	n->log_clears++;
	mutex_unlock(&fakeboard_lock);
	return count;
}

static ssize_t opens_show(struct kobject *kobj, struct kobj_attribute *attr,
			  char *buf)
{
	struct fakeboard_node *n = fakeboard_node_of(kobj);
	int opens;

	mutex_lock(&fakeboard_lock);
	opens = n->opens;
	mutex_unlock(&fakeboard_lock);
	return sysfs_emit(buf, "%d\n", opens);
}

/* Hex digits, two a byte, blanks anywhere between; nothing empties it. */
static ssize_t value_store(struct kobject *kobj, struct kobj_attribute *attr,
			   const char *buf, size_t count)
{
	struct fakeboard_node *n = fakeboard_node_of(kobj);
	u8 *value;
	size_t len = 0, i;
	int hi = -1, r;
	char path[32];

	value = kzalloc(FAKEBOARD_PLAIN_BYTES, GFP_KERNEL);
	if (!value)
		return -ENOMEM;
	for (i = 0; i < count; i++) {
		int d = hex_to_bin(buf[i]);

		if (isspace(buf[i]))
			continue;
		if (d < 0 || (hi < 0 && len == FAKEBOARD_PLAIN_BYTES)) {
			kfree(value);
			return -EINVAL;
		}
		if (hi < 0) {
			hi = d;
		} else {
			value[len++] = (u8)(hi << 4 | d);
			hi = -1;
		}
	}
	r = hi < 0 ? fb_set_value(fakeboard_path(n, path, sizeof(path)),
				  value, len) : -EINVAL;
	kfree(value);
	if (r)
		return r;
	wake_up_interruptible(&n->wait);
	return count;
}

static struct kobj_attribute fakeboard_log_attr = __ATTR_RW_MODE(log, 0600);
static struct kobj_attribute fakeboard_opens_attr =
	__ATTR_RO_MODE(opens, 0400);
static struct kobj_attribute fakeboard_value_attr = __ATTR_WO(value);

static struct attribute *fakeboard_plain_attrs[] = {
	&fakeboard_log_attr.attr,
	&fakeboard_opens_attr.attr,
	&fakeboard_value_attr.attr,
	NULL,
};

static const struct attribute_group fakeboard_plain_group = {
	.attrs = fakeboard_plain_attrs,
};

/* The LCD. */

static int fakeboard_lcd(struct kobject *kobj, struct fb_charpanel *lcd)
{
	char path[32];

	return fb_charpanel_get(fakeboard_path(fakeboard_node_of(kobj), path,
					       sizeof(path)), lcd);
}

/* A line's 40 cells, the bytes as written, then a line end. */
static ssize_t fakeboard_line_show(struct kobject *kobj, char *buf, int line)
{
	struct fb_charpanel lcd;
	int r = fakeboard_lcd(kobj, &lcd);

	if (r)
		return r;
	memcpy(buf, lcd.line[line], FB_CHARPANEL_CELLS);
	buf[FB_CHARPANEL_CELLS] = '\n';
	return FB_CHARPANEL_CELLS + 1;
}

static ssize_t line1_show(struct kobject *kobj, struct kobj_attribute *attr,
			  char *buf)
{
	return fakeboard_line_show(kobj, buf, 0);
}

static ssize_t line2_show(struct kobject *kobj, struct kobj_attribute *attr,
			  char *buf)
{
	return fakeboard_line_show(kobj, buf, 1);
}

#define FAKEBOARD_LCD_FIELD(field)					\
static ssize_t field##_show(struct kobject *kobj,			\
			    struct kobj_attribute *attr, char *buf)	\
{									\
	struct fb_charpanel lcd;					\
	int r = fakeboard_lcd(kobj, &lcd);				\
									\
	return r ? r : sysfs_emit(buf, "%u\n", (unsigned int)lcd.field); \
}									\
static struct kobj_attribute fakeboard_##field##_attr =		\
	__ATTR_RO_MODE(field, 0400)

FAKEBOARD_LCD_FIELD(cursor);
FAKEBOARD_LCD_FIELD(display);
FAKEBOARD_LCD_FIELD(cursor_on);
FAKEBOARD_LCD_FIELD(blink);

static struct kobj_attribute fakeboard_line1_attr =
	__ATTR_RO_MODE(line1, 0400);
static struct kobj_attribute fakeboard_line2_attr =
	__ATTR_RO_MODE(line2, 0400);

static struct attribute *fakeboard_charpanel_attrs[] = {
	&fakeboard_log_attr.attr,
	&fakeboard_opens_attr.attr,
	&fakeboard_line1_attr.attr,
	&fakeboard_line2_attr.attr,
	&fakeboard_cursor_attr.attr,
	&fakeboard_display_attr.attr,
	&fakeboard_cursor_on_attr.attr,
	&fakeboard_blink_attr.attr,
	NULL,
};

static const struct attribute_group fakeboard_charpanel_group = {
	.attrs = fakeboard_charpanel_attrs,
};

/* The compass. */

static int fakeboard_compass(struct kobject *kobj, struct fb_magsense *m,
			     char *path, size_t size)
{
	fakeboard_path(fakeboard_node_of(kobj), path, size);
	return fb_magsense_get(path, m);
}

static ssize_t fakeboard_words_show(char *buf, int have, const u16 *words)
{
	if (!have)
		return sysfs_emit(buf, "none\n");
	return sysfs_emit(buf, "%x %x %x %x %x\n", words[0], words[1],
			  words[2], words[3], words[4]);
}

static ssize_t heading_show(struct kobject *kobj, struct kobj_attribute *attr,
			    char *buf)
{
	struct fb_magsense m;
	char path[32];
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));

	return r ? r : sysfs_emit(buf, "%u\n", m.heading);
}

static ssize_t heading_store(struct kobject *kobj, struct kobj_attribute *attr,
			     const char *buf, size_t count)
{
	struct fb_magsense m;
	char path[32];
	unsigned int heading;
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));

	if (!r)
		r = kstrtouint(buf, 0, &heading);
	if (!r)
		r = fb_magsense_set_heading(path, heading);
	return r ? r : count;
}

/*
 * Five hex words, blanks between: what the next calibration yields.  Each
 * is parsed as 16 bits, so that a longer one is refused, not cut short.
 */
static ssize_t next_calibration_store(struct kobject *kobj,
				      struct kobj_attribute *attr,
				      const char *buf, size_t count)
{
	struct fb_magsense m;
	char path[32], text[64], *rest = text, *word;
	u16 words[FB_MAGSENSE_WORDS];
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));
	int n = 0;

	if (r)
		return r;
	if (count >= sizeof(text))
		return -EINVAL;
	memcpy(text, buf, count);
	text[count] = '\0';
	while ((word = strsep(&rest, " \t\n"))) {
		if (!*word)
			continue;
		if (n == FB_MAGSENSE_WORDS || kstrtou16(word, 16, &words[n++]))
			return -EINVAL;
	}
	if (n != FB_MAGSENSE_WORDS)
		return -EINVAL;
	r = fb_magsense_set_calibration(path, words);
	return r ? r : count;
}

static ssize_t calibration_step_show(struct kobject *kobj,
				     struct kobj_attribute *attr, char *buf)
{
	struct fb_magsense m;
	char path[32];
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));

	return r ? r : sysfs_emit(buf, "%u\n", m.step);
}

static ssize_t calibration_step_store(struct kobject *kobj,
				      struct kobj_attribute *attr,
				      const char *buf, size_t count)
{
	struct fb_magsense m;
	char path[32];
	unsigned int step;
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));

	if (!r)
		r = kstrtouint(buf, 0, &step);
	if (!r)
		r = fb_magsense_set_step(path, step);
	return r ? r : count;
}

static ssize_t calibration_show(struct kobject *kobj,
				struct kobj_attribute *attr, char *buf)
{
	struct fb_magsense m;
	char path[32];
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));

	return r ? r : fakeboard_words_show(buf, m.calibrated, m.calibration);
}

static ssize_t calibrations_show(struct kobject *kobj,
				 struct kobj_attribute *attr, char *buf)
{
	struct fb_magsense m;
	char path[32];
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));

	return r ? r : sysfs_emit(buf, "%u\n", m.calibrations);
}

static ssize_t in_use_show(struct kobject *kobj, struct kobj_attribute *attr,
			   char *buf)
{
	struct fb_magsense m;
	char path[32];
	int r = fakeboard_compass(kobj, &m, path, sizeof(path));

	return r ? r : fakeboard_words_show(buf, m.applied, m.in_use);
}

static struct kobj_attribute fakeboard_heading_attr =
	__ATTR_RW_MODE(heading, 0600);
static struct kobj_attribute fakeboard_next_calibration_attr =
	__ATTR_WO(next_calibration);
static struct kobj_attribute fakeboard_calibration_step_attr =
	__ATTR_RW_MODE(calibration_step, 0600);
static struct kobj_attribute fakeboard_calibration_attr =
	__ATTR_RO_MODE(calibration, 0400);
static struct kobj_attribute fakeboard_calibrations_attr =
	__ATTR_RO_MODE(calibrations, 0400);
static struct kobj_attribute fakeboard_in_use_attr =
	__ATTR_RO_MODE(in_use, 0400);

static struct attribute *fakeboard_magsense_attrs[] = {
	&fakeboard_log_attr.attr,
	&fakeboard_opens_attr.attr,
	&fakeboard_heading_attr.attr,
	&fakeboard_next_calibration_attr.attr,
	&fakeboard_calibration_step_attr.attr,
	&fakeboard_calibration_attr.attr,
	&fakeboard_calibrations_attr.attr,
	&fakeboard_in_use_attr.attr,
	NULL,
};

static const struct attribute_group fakeboard_magsense_group = {
	.attrs = fakeboard_magsense_attrs,
};

/* ---- loading ---- */

static void fakeboard_remove(unsigned int count)
{
	while (count--) {
		struct fakeboard_node *n = &fakeboard_nodes[count];

		kobject_put(n->kobj);
		device_destroy(fakeboard_class, n->devt);
		cdev_del(&n->cdev);
		unregister_chrdev_region(n->devt, 1);
	}
}

/*
 * Each node on a major of its own, registered under its name, as the
 * board's drivers are; the class lets devtmpfs or udev make the nodes.
 */
static int fakeboard_add(struct fakeboard_node *n)
{
	int r;

	memset(&n->dev, 0, sizeof(n->dev));
	init_waitqueue_head(&n->wait);
	if (n->drv->init)
		n->drv->init(&n->dev);
	fakeboard_fill_fops(n);
	r = alloc_chrdev_region(&n->devt, 0, 1, n->name);
	if (r)
		return r;
	cdev_init(&n->cdev, &n->fops);
	n->cdev.owner = THIS_MODULE;
	r = cdev_add(&n->cdev, n->devt, 1);
	if (r)
		goto region;
	n->device = device_create(fakeboard_class, NULL, n->devt, NULL, "%s",
				  n->name);
	if (IS_ERR(n->device)) {
		r = PTR_ERR(n->device);
		goto cdev;
	}
	n->kobj = kobject_create_and_add(n->name, fakeboard_kobj);
	r = n->kobj ? sysfs_create_group(n->kobj, n->group) : -ENOMEM;
	if (r)
		goto device;
	return 0;
device:
	kobject_put(n->kobj);
	device_destroy(fakeboard_class, n->devt);
cdev:
	cdev_del(&n->cdev);
region:
	unregister_chrdev_region(n->devt, 1);
	return r;
}

static int __init fakeboard_init(void)
{
	unsigned int i;
	int r;

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	fakeboard_class = class_create(KBUILD_MODNAME);
#else
	fakeboard_class = class_create(THIS_MODULE, KBUILD_MODNAME);
#endif
	if (IS_ERR(fakeboard_class))
		return PTR_ERR(fakeboard_class);
	fakeboard_kobj = kobject_create_and_add(KBUILD_MODNAME, kernel_kobj);
	if (!fakeboard_kobj) {
		r = -ENOMEM;
		goto class;
	}
	for (i = 0; i < ARRAY_SIZE(fakeboard_nodes); i++) {
		r = fakeboard_add(&fakeboard_nodes[i]);
		if (r) {
			pr_warn("cannot add /dev/%s: %d\n",
				fakeboard_nodes[i].name, r);
			goto nodes;
		}
	}
	pr_info("%u nodes\n", i);
	return 0;
nodes:
	fakeboard_remove(i);
	kobject_put(fakeboard_kobj);
class:
	class_destroy(fakeboard_class);
	return r;
}

static void __exit fakeboard_exit(void)
{
	fakeboard_remove(ARRAY_SIZE(fakeboard_nodes));
	kobject_put(fakeboard_kobj);
	class_destroy(fakeboard_class);
}

module_init(fakeboard_init);
module_exit(fakeboard_exit);

MODULE_DESCRIPTION("The emulated board's drivers, for tests");
MODULE_LICENSE("GPL");
