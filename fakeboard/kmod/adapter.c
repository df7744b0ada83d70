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
 * What a test sets and reads of the board are the controls (controls.c).
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/cdev.h>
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

#include "kmod.h"

/* What a write hands its driver in one hold of the board's lock. */
#define FAKEBOARD_WRITE_PIECE	(64 * 1024)

struct fakeboard_node fakeboard_nodes[FAKEBOARD_NODES] = {
	{ "buzzer", &fb_plain_driver, &fakeboard_plain_group },
	{ "togglebank", &fb_plain_driver, &fakeboard_plain_group },
	{ "segment", &fb_plain_driver, &fakeboard_plain_group },
	{ "boarddigit", &fb_plain_driver, &fakeboard_plain_group },
	{ "pixelgrid", &fb_plain_driver, &fakeboard_plain_group },
	{ "proximity", &fb_plain_driver, &fakeboard_plain_group },
	{ "charpanel", &fb_charpanel_driver, &fakeboard_charpanel_group },
	{ "magsense_sensor", &fb_magsense_driver, &fakeboard_magsense_group },
};

DEFINE_MUTEX(fakeboard_lock);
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
						enum fakeboard_op op)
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
	e = fakeboard_record(n, FAKEBOARD_OPEN);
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
	e = fakeboard_record(n, FAKEBOARD_READ);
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
	e = fakeboard_record(n, FAKEBOARD_WRITE);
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
	/* The bytes at the argument by the emulated board's one rule. */
	struct fb_ioctl_arg a = fb_ioctl_arg(n->drv->decoder,
					     n->drv->ioctl_reads, -1, request);
	size_t in = a.in ? a.size : 0;
	struct fakeboard_event *e;
	long r;

	mutex_lock(&fakeboard_lock);
	e = fakeboard_record(n, FAKEBOARD_IOCTL);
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
	fakeboard_record(n, FAKEBOARD_CLOSE);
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
