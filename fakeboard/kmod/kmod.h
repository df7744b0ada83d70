/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the module's two halves share: the adapter (adapter.c), which
 * serves each node with its driver, and the controls (controls.c), the
 * sysfs files a test sets and reads the board through.
 */
#ifndef FAKEBOARD_KMOD_H
#define FAKEBOARD_KMOD_H

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/kobject.h>
#include <linux/mutex.h>
#include <linux/sysfs.h>
#include <linux/wait.h>

#include "driver.h"

/* Calls logged per node; later ones are not. */
#define FAKEBOARD_EVENTS	64
#define FAKEBOARD_EVENT_BYTES	64	/* of each call's bytes, logged */
#define FAKEBOARD_NODES		8

/* The drivers the module serves its nodes with, each in its driver file. */
extern const struct fb_driver fb_plain_driver, fb_charpanel_driver,
	fb_magsense_driver;

/* What a call does, as the log names it. */
enum fakeboard_op {
	FAKEBOARD_OPEN = 1,
	FAKEBOARD_READ,
	FAKEBOARD_WRITE,
	FAKEBOARD_IOCTL,
	FAKEBOARD_CLOSE,
};

/* One call as its driver saw it. */
struct fakeboard_event {
	enum fakeboard_op op;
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

/* The nodes, each with its driver and the group of its controls. */
extern struct fakeboard_node fakeboard_nodes[FAKEBOARD_NODES];
/* The board's one lock: every driver call and every look at a state. */
extern struct mutex fakeboard_lock;

extern const struct attribute_group fakeboard_plain_group,
	fakeboard_charpanel_group, fakeboard_magsense_group;

#endif
