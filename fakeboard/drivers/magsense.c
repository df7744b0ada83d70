/*
 * The emulated compass sensor behind "/dev/magsense_sensor".
 *
 * Calibrating yields the five words the board set for it, and the fetch
 * command delivers them from then on; before any calibration there is
 * nothing to fetch (ENODATA).  A written record of exactly ten bytes is
 * held until the apply command puts its words into use; applying with no
 * record written yet is refused (ENODATA).  Calibrating does not change
 * the words in use: only what the caller hands back does.  The heading
 * command stores the heading the board set as one 16-bit word, leaving
 * the rest of its target alone.  With a step set, each calibration moves
 * the words the next one yields on by that step, so that every
 * calibration yields words of its own.  The words and the heading are opaque
 * here: the board gives them their meaning.
 */
#include "driver.h"
#include "magsense.h"

#define CALIBRATE 0x4D00UL
#define APPLY_CAL 0x4D01UL
#define GET_CAL 0x800A4D02UL
#define GET_HEADING 0x80024D03UL

#define WORDS FB_MAGSENSE_WORDS
#define RECORD_BYTES (WORDS * 2)

struct magsense {
	uint16_t next_cal[WORDS];	/* what the next calibration yields */
	uint16_t cal[WORDS];		/* what the last one yielded */
	uint16_t written[WORDS];	/* the last record written */
	uint16_t in_use[WORDS];
	uint16_t heading;
	uint16_t step;			/* added to next_cal per calibration */
	unsigned int calibrations;
	int calibrated, written_any, applied;
};

_Static_assert(sizeof(struct magsense) <= FB_STATE_BYTES, "compass state");

static struct magsense *compass_of(struct fb_dev *dev)
{
	return (struct magsense *)dev->state;
}

/* The record's bytes are the words in the machine's order, word 0 first. */
static ssize_t compass_write(struct fb_dev *dev, struct fb_file *file,
			     const void *buf, size_t count)
{
	struct magsense *m = compass_of(dev);
	uint16_t words[WORDS];

	(void)file;
	if (count != RECORD_BYTES)
		return -EINVAL;
	if (fb_copy_from_user(words, buf, sizeof(words)))
		return -EFAULT;
	memcpy(m->written, words, sizeof(words));
	m->written_any = 1;
	return RECORD_BYTES;
}

static long compass_ioctl(struct fb_dev *dev, struct fb_file *file,
			  unsigned long request, unsigned long arg)
{
	struct magsense *m = compass_of(dev);

	(void)file;
	switch (request) {
	case CALIBRATE:
		memcpy(m->cal, m->next_cal, sizeof(m->cal));
		for (int i = 0; i < WORDS; i++)
			m->next_cal[i] = (uint16_t)(m->next_cal[i] + m->step);
		m->calibrated = 1;
		m->calibrations++;
		return 0;
	case APPLY_CAL:
		if (!m->written_any)
			return -ENODATA;
		memcpy(m->in_use, m->written, sizeof(m->in_use));
		m->applied = 1;
		return 0;
	case GET_CAL:
		if (!m->calibrated)
			return -ENODATA;
		return fb_ioctl_store(arg, m->cal, sizeof(m->cal));
	case GET_HEADING:
		return fb_ioctl_store(arg, &m->heading, sizeof(m->heading));
	default:
		return -ENOTTY;
	}
}

#ifndef __KERNEL__
/* The calibration record: five 16-bit words, little-endian. */
static void show_words(struct fb_show *out, const unsigned char *data,
		       size_t len)
{
	if (len != RECORD_BYTES)
		return;
	fb_show(out, "words");
	for (size_t i = 0; i < len; i += 2)
		fb_show(out, " %04x", (unsigned int)(data[i] | data[i + 1] << 8));
}

static void show_heading(struct fb_show *out, const unsigned char *data,
			 size_t len)
{
	if (len == 2)
		fb_show(out, "heading %u", (unsigned int)(data[0] | data[1] << 8));
}
#endif

static const struct fb_request compass_ioctls[] = {
	{ CALIBRATE, "IOCTL_CALIBRATE", 0, NULL },
	{ APPLY_CAL, "IOCTL_APPLY_CAL", 0, NULL },
	{ GET_CAL, "IOCTL_GET_CAL", RECORD_BYTES, FB_SHOW(show_words) },
	{ GET_HEADING, "IOCTL_GET_HEADING", 2, FB_SHOW(show_heading) },
};

static const struct fb_decoder compass_decoder = {
	.ioctls = compass_ioctls,
	.nioctls = sizeof(compass_ioctls) / sizeof(*compass_ioctls),
	.write = FB_SHOW(show_words),
};

FB_DRIVER(fb_magsense_driver) = {
	.name = "magsense",
	.ioctl_reads = FB_IOCTL_DECODE,
	.write = compass_write,
	.ioctl = compass_ioctl,
	.decoder = &compass_decoder,
};

FB_EXPORT int fb_magsense_set_heading(const char *path, unsigned int heading)
{
	struct magsense *m;
	int err;

	if (heading > 0xFFFF)
		return -EINVAL;
	m = fb_state_lock(path, &fb_magsense_driver, &err);
	if (!m)
		return err;
	m->heading = (uint16_t)heading;
	fb_state_unlock();
	return 0;
}

FB_EXPORT int fb_magsense_set_calibration(const char *path,
					  const uint16_t words[FB_MAGSENSE_WORDS])
{
	struct magsense *m;
	int err;

	m = fb_state_lock(path, &fb_magsense_driver, &err);
	if (!m)
		return err;
	memcpy(m->next_cal, words, sizeof(m->next_cal));
	fb_state_unlock();
	return 0;
}

FB_EXPORT int fb_magsense_set_step(const char *path, unsigned int step)
{
	struct magsense *m;
	int err;

	if (step > 0xFFFF)
		return -EINVAL;
	m = fb_state_lock(path, &fb_magsense_driver, &err);
	if (!m)
		return err;
	m->step = (uint16_t)step;
	fb_state_unlock();
	return 0;
}

FB_EXPORT int fb_magsense_get(const char *path, struct fb_magsense *out)
{
	struct magsense *m;
	int err;

	m = fb_state_lock(path, &fb_magsense_driver, &err);
	if (!m)
		return err;
	out->heading = m->heading;
	memcpy(out->calibration, m->cal, sizeof(out->calibration));
	out->calibrated = m->calibrated;
	memcpy(out->in_use, m->in_use, sizeof(out->in_use));
	out->applied = m->applied;
	out->step = m->step;
	out->calibrations = m->calibrations;
	fb_state_unlock();
	return 0;
}
