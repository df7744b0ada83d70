/*
 * The corelamp module's route: nodes 247:minor are served by the module's
 * own source on the kernel layer, through the layer's VFS path.  The
 * module copies from and to the caller's memory itself.  An open file
 * keeps the number of the layer's file.
 */
#include "driver.h"
#include "kshim.h"

#define CORELAMP_MAJOR 247

static struct file *kfile_of(const struct fb_file *file)
{
	return kshim_file((int)file->priv);
}

static int route_open(struct fb_dev *dev, struct fb_file *file)
{
	int err;
	struct file *kfile = kshim_open(CORELAMP_MAJOR, dev->minor,
					file->flags, &err);

	if (!kfile)
		return err;
	file->priv = kshim_file_id(kfile);
	return 0;
}

static ssize_t route_read(struct fb_dev *dev, struct fb_file *file,
			  void *buf, size_t count)
{
	(void)dev;
	return kshim_read(kfile_of(file), buf, count);
}

static ssize_t route_write(struct fb_dev *dev, struct fb_file *file,
			   const void *buf, size_t count)
{
	(void)dev;
	return kshim_write(kfile_of(file), buf, count);
}

static long route_ioctl(struct fb_dev *dev, struct fb_file *file,
			unsigned long request, unsigned long arg)
{
	(void)dev;
	return kshim_ioctl(kfile_of(file), (unsigned int)request, arg);
}

static unsigned int route_poll(struct fb_dev *dev, struct fb_file *file)
{
	(void)dev;
	return kshim_poll(kfile_of(file));
}

static void route_release(struct fb_dev *dev, struct fb_file *file)
{
	(void)dev;
	kshim_release(kfile_of(file));
}

#ifndef __KERNEL__
/* The module mirrors the first byte: its bit 7 - n is pin n's level. */
static void show_pins(struct fb_show *out, const unsigned char *data,
		      size_t len)
{
	if (!len)
		return;
	if (!data[0]) {
		fb_show(out, "all pins dark");
		return;
	}
	fb_show(out, "pins");
	for (int pin = 0; pin < 8; pin++)
		if (data[0] & (0x80 >> pin))
			fb_show(out, " %d", pin);
	fb_show(out, " lit");
}
#endif

static const struct fb_decoder corelamp_decoder = {
	.write = FB_SHOW(show_pins),
};

FB_DRIVER(fb_corelamp_driver) = {
	.name = "corelamp",
	.major = CORELAMP_MAJOR,
	.ioctl_reads = 0,
	.open = route_open,
	.read = route_read,
	.write = route_write,
	.ioctl = route_ioctl,
	.poll = route_poll,
	.release = route_release,
	.decoder = &corelamp_decoder,
};
