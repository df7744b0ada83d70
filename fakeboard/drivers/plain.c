/*
 * The plain driver: a node with no device behind it.  Reads deliver the
 * node's value (fb_set_value), writes are taken whole, ioctls succeed;
 * a test that needs other answers scripts them.  It is readable once it
 * has a value, as a sensor is once it has a reading, and always
 * writable.
 */
#include "driver.h"
#include "plain.h"

#define VALUE_BYTES 256

struct plain {
	uint8_t value[VALUE_BYTES];
	size_t value_len;
};

_Static_assert(sizeof(struct plain) <= FB_STATE_BYTES, "plain state");

static struct plain *plain_of(struct fb_dev *dev)
{
	return (struct plain *)dev->state;
}

static ssize_t plain_read(struct fb_dev *dev, struct fb_file *file,
			  void *buf, size_t count)
{
	struct plain *p = plain_of(dev);
	size_t len = p->value_len < count ? p->value_len : count;

	(void)file;
	if (fb_copy_to_user(buf, p->value, len))
		return -EFAULT;
	return (ssize_t)len;
}

static ssize_t plain_write(struct fb_dev *dev, struct fb_file *file,
			   const void *buf, size_t count)
{
	uint8_t chunk[256];

	(void)dev;
	(void)file;
	/* Taken whole, so every byte must be there to take. */
	for (size_t done = 0; done < count; done += sizeof(chunk)) {
		size_t n = count - done < sizeof(chunk) ? count - done
							: sizeof(chunk);

		if (fb_copy_from_user(chunk, (const uint8_t *)buf + done, n))
			return -EFAULT;
	}
	return (ssize_t)count;
}

static long plain_ioctl(struct fb_dev *dev, struct fb_file *file,
			unsigned long request, unsigned long arg)
{
	(void)dev;
	(void)file;
	(void)request;
	(void)arg;
	return 0;
}

static unsigned int plain_poll(struct fb_dev *dev, struct fb_file *file)
{
	unsigned int mask = POLLOUT | POLLWRNORM;

	(void)file;
	if (plain_of(dev)->value_len)
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

#ifndef __KERNEL__
/* A display's or a sensor's four bytes are one little-endian value. */
static void show_value(struct fb_show *out, const unsigned char *data,
		       size_t len)
{
	uint32_t v;

	if (len != 4)
		return;
	v = (uint32_t)data[0] | (uint32_t)data[1] << 8 |
	    (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
	fb_show(out, "value %d (0x%08x)", (int32_t)v, v);
}
#endif

/* A request is passed through as the program's number. */
static const struct fb_decoder plain_decoder = {
	.write = FB_SHOW(show_value),
	.read = FB_SHOW(show_value),
	.other = "pass-through command",
};

FB_DRIVER(fb_plain_driver) = {
	.name = "plain",
	.ioctl_reads = FB_IOCTL_DECODE,
	.read = plain_read,
	.write = plain_write,
	.ioctl = plain_ioctl,
	.decoder = &plain_decoder,
	.poll = plain_poll,
};

FB_EXPORT int fb_set_value(const char *path, const void *bytes, size_t len)
{
	struct plain *p;
	int err;

	if (len > VALUE_BYTES)
		return -E2BIG;
	p = fb_state_lock(path, &fb_plain_driver, &err);
	if (!p)
		return err;
	if (len)	/* an empty value may come without bytes */
		memcpy(p->value, bytes, len);
	p->value_len = len;
	fb_state_unlock();
	return 0;
}
