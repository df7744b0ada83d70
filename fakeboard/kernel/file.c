/*
 * The file layer's path to a character node: open by major and minor,
 * then each call through the driver's operations, as the VFS makes it.
 */
#include "layer.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/sysmacros.h>

/* The file's operations, as this process sees them. */
static const struct file_operations *fops_of(struct file *f)
{
	f->f_op = kshim_fops_at(kshim_layer->file_major[kshim_file_id(f)]);
	return f->f_op;
}

struct file *kshim_open(unsigned int major, unsigned int minor, int flags,
			int *err)
{
	const struct file_operations *fops;
	struct file *f = NULL;
	struct inode *inode;
	int i, ret;

	kshim_layer_lock();
	fops = kshim_fops_at(major);
	for (i = 0; fops && i < KSHIM_MAX_FILES; i++) {
		if (!kshim_layer->file_used[i]) {
			kshim_layer->file_used[i] = 1;
			kshim_layer->file_major[i] = major;
			f = &kshim_layer->files[i];
			break;
		}
	}
	if (f)
		kshim_module_get(fops, 1);
	kshim_layer_unlock();

	if (!fops) {
		*err = -ENXIO;	/* no driver behind this major */
		return NULL;
	}
	if (!f) {
		*err = -ENFILE;
		return NULL;
	}
	inode = &kshim_layer->inodes[f - kshim_layer->files];
	inode->i_rdev = makedev(major, minor);
	memset(f, 0, sizeof(*f));
	f->f_op = fops;
	f->f_flags = (unsigned int)flags;
	if ((flags & O_ACCMODE) != O_WRONLY)
		f->f_mode |= FMODE_READ;
	if ((flags & O_ACCMODE) != O_RDONLY)
		f->f_mode |= FMODE_WRITE;

	/* The driver's open runs unlocked, so racing openers really race. */
	ret = fops->open ? fops->open(inode, f) : 0;
	if (ret) {
		kshim_module_get(fops, -1);
		kshim_layer_lock();
		kshim_layer->file_used[f - kshim_layer->files] = 0;
		kshim_layer_unlock();
		*err = ret;
		return NULL;
	}
	*err = 0;
	return f;
}

int kshim_file_id(const struct file *f)
{
	return (int)(f - kshim_layer->files);
}

struct file *kshim_file(int id)
{
	return &kshim_layer->files[id];
}

ssize_t kshim_read(struct file *f, void *buf, size_t n)
{
	const struct file_operations *fops = fops_of(f);

	if (!(f->f_mode & FMODE_READ))
		return -EBADF;
	if (!fops->read)
		return -EINVAL;
	return fops->read(f, buf, n, &f->f_pos);
}

ssize_t kshim_write(struct file *f, const void *buf, size_t n)
{
	const struct file_operations *fops = fops_of(f);

	if (!(f->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!fops->write)
		return -EINVAL;
	return fops->write(f, buf, n, &f->f_pos);
}

long kshim_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	const struct file_operations *fops = fops_of(f);

	if (!fops->unlocked_ioctl)
		return -ENOTTY;
	return fops->unlocked_ioctl(f, cmd, arg);
}

unsigned int kshim_poll(struct file *f)
{
	const struct file_operations *fops = fops_of(f);

	/* A driver without poll is always ready, as the kernel has it. */
	if (!fops->poll)
		return POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
	return fops->poll(f, NULL);
}

int kshim_release(struct file *f)
{
	const struct file_operations *fops = fops_of(f);

	if (fops->release)
		fops->release(&kshim_layer->inodes[f - kshim_layer->files], f);
	kshim_module_get(fops, -1);
	kshim_layer_lock();
	kshim_layer->file_used[f - kshim_layer->files] = 0;
	kshim_layer_unlock();
	return 0;
}
