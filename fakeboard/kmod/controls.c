// SPDX-License-Identifier: GPL-2.0
/*
 * The module's controls: tests set what the board holds and read what
 * each node received in sysfs, one plain-text value a file, under
 * /sys/kernel/fakeboard/<node>/: every node has "log" (the calls its
 * driver saw, one line each; any write empties it) and "opens"; the plain
 * nodes "value"; the LCD "line1", "line2", "cursor", "display",
 * "cursor_on" and "blink"; the compass "heading", "next_calibration",
 * "calibration_step", "calibration", "calibrations" and "in_use".  Every
 * file is root's alone: what one process sent a node is no other user's
 * to read.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/ctype.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kmod.h"
#include "charpanel.h"
#include "magsense.h"
#include "plain.h"

// Room for 256 bytes, or 512 hex digits as value_store reads them.
#define FAKEBOARD_PLAIN_BYTES	256	/* a plain node's value */

// Finds the node by comparing directory pointers, since these kobjects are made on their own and
// not embedded in the node. The adapter sets n->kobj before it creates the group's files, so a
// callback finds its node. The callers use the result without a NULL check, so they must pass a
// node's own directory.
static struct fakeboard_node *fakeboard_node_of(struct kobject *kobj)
{
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(fakeboard_nodes); i++)
		if (fakeboard_nodes[i].kobj == kobj)
			return &fakeboard_nodes[i];
	return NULL;
}

// Returns the caller's own buffer, so the path lives as long as that does. The longest name,
// "magsense_sensor", needs 21 bytes with the prefix and the terminator; callers pass 32.
static char *fakeboard_path(struct fakeboard_node *n, char *buf, size_t size)
{
	snprintf(buf, size, "/dev/%s", n->name);
	return buf;
}

// Indexed by the operation itself, which starts at 1, so slot 0 is NULL. An operation added to the
// enum needs its name here, as log_show prints the entry unchecked.
static const char *const fakeboard_op_names[] = {
	[FAKEBOARD_OPEN] = "open",
	[FAKEBOARD_READ] = "read",
	[FAKEBOARD_WRITE] = "write",
	[FAKEBOARD_IOCTL] = "ioctl",
	[FAKEBOARD_CLOSE] = "close",
};

// Returns the characters added, for the caller to advance its offset by. Bytes 01 and af come out
// as " 01af"; an empty field still prints "-", so the number of fields in a line stays fixed.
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
	int at = 0, way;

	mutex_lock(&fakeboard_lock);
	// The longest line is an ioctl with 64 bytes each way: 5 for the name, 11 for the request, 21
	// for the result, 2 * 129 for the bytes and a line end, 296 in all. With "more" that is 301,
	// so a line begun with over 320 bytes left fits whole.
	for (i = 0; i < n->nevents && at < PAGE_SIZE - 320; i++) {
		const struct fakeboard_event *e = &n->events[i];

		at += sysfs_emit_at(buf, at, "%s", fakeboard_op_names[e->op]);
		switch (e->op) {
		case FAKEBOARD_OPEN:
			at += sysfs_emit_at(buf, at, " 0x%x %ld", e->flags,
					    e->result);
			break;
		case FAKEBOARD_READ:
		case FAKEBOARD_WRITE:
			// A read logged what it handed back, in slot 1; a write what it was handed, in slot 0.
			way = e->op == FAKEBOARD_READ;
			at += sysfs_emit_at(buf, at, " %zu %ld", e->count,
					    e->result);
			at += fakeboard_emit_bytes(buf, at, e->data[way],
						   e->len[way]);
			break;
		case FAKEBOARD_IOCTL:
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
	// A log of exactly 64 calls ends in "more" too: later calls go unlogged and uncounted, so a
	// full log cannot tell whether any were dropped.
	if (i < n->nevents || n->nevents == FAKEBOARD_EVENTS)
		at += sysfs_emit_at(buf, at, "more\n");
	mutex_unlock(&fakeboard_lock);
	return at;
}

// The text written is ignored. The old events need no clearing, since fakeboard_record zeroes a
// slot when it takes it. Counting the clear matters to fakeboard_write, which lets the lock go
// between pieces: a changed count tells it that its event may now belong to another call.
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

// The files open now, not a running total: a successful open adds one, a release takes one away,
// and a refused open is not counted.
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
	// hi is the first digit of a byte still waiting for its second, or -1 between bytes. For "4f",
	// hi becomes 4, then 4 << 4 | 15 stores 0x4f.
	int hi = -1, r;
	char path[32];

	value = kzalloc(FAKEBOARD_PLAIN_BYTES, GFP_KERNEL);
	if (!value)
		return -ENOMEM;
	for (i = 0; i < count; i++) {
		int d = hex_to_bin(buf[i]);

		// Must come before the digit check, because a blank is no hex digit and would be refused
		// there. A blank leaves hi alone, so "4 f" is one byte too.
		if (isspace(buf[i]))
			continue;
		// The size is checked only where a new byte starts: a second digit has its room already,
		// and a line end after 256 full bytes still passes.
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
	// A digit left over means an odd count, refused before the node's value is touched. The
	// board's lock is not held here; it is a plain mutex, so a fb_state_lock under it would
	// deadlock.
	r = hi < 0 ? fb_set_value(fakeboard_path(n, path, sizeof(path)),
				  value, len) : -EINVAL;
	kfree(value);
	if (r)
		return r;
	// Pollers sleep on this queue through fakeboard_poll; waking them makes them ask the driver
	// again, so it has to follow the change.
	wake_up_interruptible(&n->wait);
	return count;
}

// One attribute serves every node, as the callbacks tell nodes apart by the directory and not by
// the attribute.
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

// The group has no name, so its files land directly in the node's directory.
const struct attribute_group fakeboard_plain_group = {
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
	// Copied and not formatted as a string, since a cell may hold any byte, zero included; the
	// returned length alone marks the end.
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

// The argument is at once the member of struct fb_charpanel, the file's name and part of the
// identifiers made, so a new file needs one use here and an entry in the attribute list. The last
// definition lacks its semicolon, which the use supplies.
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

const struct attribute_group fakeboard_charpanel_group = {
	.attrs = fakeboard_charpanel_attrs,
};

/* The compass. */

static int fakeboard_compass(struct kobject *kobj, struct fb_magsense *m,
			     char *path, size_t size)
{
	// The path is left with the caller as well, because the store functions hand it on to the
	// driver's setters.
	fakeboard_path(fakeboard_node_of(kobj), path, size);
	return fb_magsense_get(path, m);
}

static ssize_t fakeboard_words_show(char *buf, int have, const u16 *words)
{
	// words must hold at least five entries. They print as bare hex, the form next_calibration
	// takes, so a calibration read here can be written back there.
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

	// Each step runs only if the one before succeeded, so the first error is the one returned.
	// Base 0 lets the prefix choose: "90" and "0x5a" are both 90, while "010" is 8.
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
	// At most 63 characters, which leaves room for the terminator. The copy is needed because
	// strsep writes into the text it splits.
	if (count >= sizeof(text))
		return -EINVAL;
	memcpy(text, buf, count);
	text[count] = '\0';
	while ((word = strsep(&rest, " \t\n"))) {
		// Two blanks in a row, or the line end after the last word, yield an empty word.
		if (!*word)
			continue;
		// The count is tested first, so that a sixth word is refused before it could be stored
		// past the array.
		if (n == FB_MAGSENSE_WORDS || kstrtou16(word, 16, &words[n++]))
			return -EINVAL;
	}
	if (n != FB_MAGSENSE_WORDS)
		return -EINVAL;
	// Reached only once all the words have parsed, so a bad line changes nothing on the board.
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

	// Parsed as in heading_store, prefixes included.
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

	// Prints "none" until the driver's state says it is calibrated.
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

	// Governed by a flag of its own, so this can show "none" or other words while "calibration"
	// shows a result.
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

const struct attribute_group fakeboard_magsense_group = {
	.attrs = fakeboard_magsense_attrs,
};
