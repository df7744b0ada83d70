/*
 * The emulated character LCD: two lines, 16 columns shown.  Every command
 * reads the whole 28-byte command block at its argument, although the
 * request numbers give 4 as its size.
 *
 * Each line holds 40 cells, of which the panel shows the first 16.  The
 * cursor is the cell the next character goes to: 0-39 on line 1, 40-79 on
 * line 2.  Each character advances it; past a line's last cell it goes on
 * at the next line's first, and past 79 back at 0, as on the usual LCD
 * controllers, so text beyond the 16th column fills unshown cells before
 * it reaches the next line.  A position beyond 79 is refused (EINVAL) and
 * the cursor stays.  Clearing blanks both lines and homes the cursor.
 * Cells hold the bytes as written.  The panel starts blank with the
 * display on and cursor and blink off, as the driver's start-up leaves it.
 */
#include "driver.h"
#include "charpanel.h"

#define LCD_DISPLAY 0x4004BC02UL
#define LCD_RETURN_HOME 0x4004BC05UL
#define LCD_CLEAR 0x4004BC06UL
#define LCD_POS 0x4004BC07UL
#define LCD_WRITE_BYTE 0x4004BC08UL

/* The command block: what each command reads of it. */
#define BLOCK_BYTES 28
#define BLOCK_DISPLAY 2
#define BLOCK_CURSOR 3
#define BLOCK_BLINK 4
#define BLOCK_POSITION 9
#define BLOCK_DATA 12

#define CELLS (2 * FB_CHARPANEL_CELLS)

struct charpanel {
	uint8_t cell[CELLS];
	unsigned int cursor;
	int display, cursor_on, blink;
};

_Static_assert(sizeof(struct charpanel) <= FB_STATE_BYTES, "LCD state");

static struct charpanel *lcd_of(struct fb_dev *dev)
{
	return (struct charpanel *)dev->state;
}

static void lcd_put(struct charpanel *lcd, uint8_t c)
{
	lcd->cell[lcd->cursor] = c;
	lcd->cursor = (lcd->cursor + 1) % CELLS;
}

static void lcd_init(struct fb_dev *dev)
{
	struct charpanel *lcd = lcd_of(dev);

	memset(lcd->cell, ' ', sizeof(lcd->cell));
	lcd->display = 1;
}

static ssize_t lcd_write(struct fb_dev *dev, struct fb_file *file,
			 const void *buf, size_t count)
{
	struct charpanel *lcd = lcd_of(dev);
	uint8_t chunk[256];
	size_t done = 0;

	(void)file;
	while (done < count) {
		size_t n = count - done < sizeof(chunk) ? count - done
							: sizeof(chunk);

		/* What came before a bad byte is on the panel already. */
		if (fb_copy_from_user(chunk, (const uint8_t *)buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		for (size_t i = 0; i < n; i++)
			lcd_put(lcd, chunk[i]);
		done += n;
	}
	return (ssize_t)count;
}

static long lcd_ioctl(struct fb_dev *dev, struct fb_file *file,
		      unsigned long request, unsigned long arg)
{
	struct charpanel *lcd = lcd_of(dev);
	uint8_t block[BLOCK_BYTES];

	(void)file;
	if (fb_copy_from_user(block, (const void *)arg, sizeof(block)))
		return -EFAULT;
	switch (request) {
	case LCD_DISPLAY:
		lcd->display = block[BLOCK_DISPLAY] != 0;
		lcd->cursor_on = block[BLOCK_CURSOR] != 0;
		lcd->blink = block[BLOCK_BLINK] != 0;
		return 0;
	case LCD_RETURN_HOME:
		lcd->cursor = 0;
		return 0;
	case LCD_CLEAR:
		memset(lcd->cell, ' ', sizeof(lcd->cell));
		lcd->cursor = 0;
		return 0;
	case LCD_POS:
		if (block[BLOCK_POSITION] >= CELLS)
			return -EINVAL;
		lcd->cursor = block[BLOCK_POSITION];
		return 0;
	case LCD_WRITE_BYTE:
		lcd_put(lcd, block[BLOCK_DATA]);
		return 0;
	default:
		return -ENOTTY;
	}
}

#ifndef __KERNEL__
/* The command block's fields the driver reads. */
static void show_block(struct fb_show *out, const unsigned char *b,
		       size_t len)
{
	unsigned char c;

	if (len < BLOCK_BYTES)
		return;
	c = b[BLOCK_DATA];
	fb_show(out, "display %u cursor %u blink %u position %u data 0x%02x",
		b[BLOCK_DISPLAY], b[BLOCK_CURSOR], b[BLOCK_BLINK],
		b[BLOCK_POSITION], c);
	if (c >= 0x20 && c < 0x7f)
		fb_show(out, " '%c'", c);
}
#endif

static const struct fb_request lcd_ioctls[] = {
	{ LCD_DISPLAY, "IOCTL_DISPLAY", BLOCK_BYTES, FB_SHOW(show_block) },
	{ LCD_RETURN_HOME, "IOCTL_RETURN_HOME", BLOCK_BYTES, FB_SHOW(show_block) },
	{ LCD_CLEAR, "IOCTL_CLEAR", BLOCK_BYTES, FB_SHOW(show_block) },
	{ LCD_POS, "IOCTL_POS", BLOCK_BYTES, FB_SHOW(show_block) },
	{ LCD_WRITE_BYTE, "IOCTL_WRITE_BYTE", BLOCK_BYTES, FB_SHOW(show_block) },
};

static const struct fb_decoder lcd_decoder = {
	.ioctls = lcd_ioctls,
	.nioctls = sizeof(lcd_ioctls) / sizeof(*lcd_ioctls),
};

FB_DRIVER(fb_charpanel_driver) = {
	.name = "charpanel",
	.ioctl_reads = BLOCK_BYTES,
	.init = lcd_init,
	.write = lcd_write,
	.ioctl = lcd_ioctl,
	.decoder = &lcd_decoder,
};

FB_EXPORT int fb_charpanel_get(const char *path, struct fb_charpanel *out)
{
	struct charpanel *lcd;
	int err;

	lcd = fb_state_lock(path, &fb_charpanel_driver, &err);
	if (!lcd)
		return err;
	memcpy(out->line, lcd->cell, sizeof(out->line));
	out->cursor = lcd->cursor;
	out->display = lcd->display;
	out->cursor_on = lcd->cursor_on;
	out->blink = lcd->blink;
	fb_state_unlock();
	return 0;
}
