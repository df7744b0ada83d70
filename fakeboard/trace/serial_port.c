/*
 * The serial port's calls as the trace shows them.  The port is no board
 * node: it is one end of the null-modem cable, a pseudo-terminal the
 * board leaves to the kernel.  Its calls pass through untouched and are
 * only described here: the line settings in the kernel's termios record
 * (what TCSETS takes), the flushes and the waiting-byte counts.
 */
#include "trace.h"
#include "decoder.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <termios.h>

/* The kernel's termios record: four flag words, the line discipline and
 * 19 control characters. */
#define KTERMIOS_BYTES 36
#define KTERMIOS_CC 17

struct flag {
	unsigned int mask, value;
	const char *name;
};

static const struct flag iflags[] = {
	{ IGNBRK, IGNBRK, "IGNBRK" }, { BRKINT, BRKINT, "BRKINT" },
	{ IGNPAR, IGNPAR, "IGNPAR" }, { PARMRK, PARMRK, "PARMRK" },
	{ INPCK, INPCK, "INPCK" }, { ISTRIP, ISTRIP, "ISTRIP" },
	{ INLCR, INLCR, "INLCR" }, { IGNCR, IGNCR, "IGNCR" },
	{ ICRNL, ICRNL, "ICRNL" }, { IUCLC, IUCLC, "IUCLC" },
	{ IXON, IXON, "IXON" }, { IXANY, IXANY, "IXANY" },
	{ IXOFF, IXOFF, "IXOFF" }, { IMAXBEL, IMAXBEL, "IMAXBEL" },
	{ IUTF8, IUTF8, "IUTF8" },
};

static const struct flag oflags[] = {
	{ OPOST, OPOST, "OPOST" }, { OLCUC, OLCUC, "OLCUC" },
	{ ONLCR, ONLCR, "ONLCR" }, { OCRNL, OCRNL, "OCRNL" },
	{ ONOCR, ONOCR, "ONOCR" }, { ONLRET, ONLRET, "ONLRET" },
	{ OFILL, OFILL, "OFILL" }, { OFDEL, OFDEL, "OFDEL" },
};

static const struct flag cflags[] = {
	{ CSIZE, CS5, "CS5" }, { CSIZE, CS6, "CS6" },
	{ CSIZE, CS7, "CS7" }, { CSIZE, CS8, "CS8" },
	{ CSTOPB, CSTOPB, "CSTOPB" }, { CREAD, CREAD, "CREAD" },
	{ PARENB, PARENB, "PARENB" }, { PARODD, PARODD, "PARODD" },
	{ HUPCL, HUPCL, "HUPCL" }, { CLOCAL, CLOCAL, "CLOCAL" },
	{ CRTSCTS, CRTSCTS, "CRTSCTS" },
};

static const struct flag lflags[] = {
	{ ISIG, ISIG, "ISIG" }, { ICANON, ICANON, "ICANON" },
	{ ECHO, ECHO, "ECHO" }, { ECHOE, ECHOE, "ECHOE" },
	{ ECHOK, ECHOK, "ECHOK" }, { ECHONL, ECHONL, "ECHONL" },
	{ NOFLSH, NOFLSH, "NOFLSH" }, { TOSTOP, TOSTOP, "TOSTOP" },
	{ ECHOCTL, ECHOCTL, "ECHOCTL" }, { ECHOPRT, ECHOPRT, "ECHOPRT" },
	{ ECHOKE, ECHOKE, "ECHOKE" }, { IEXTEN, IEXTEN, "IEXTEN" },
	{ XCASE, XCASE, "XCASE" }, { FLUSHO, FLUSHO, "FLUSHO" },
	{ PENDIN, PENDIN, "PENDIN" }, { EXTPROC, EXTPROC, "EXTPROC" },
};

static const struct {
	unsigned int code, speed;
} speeds[] = {
	{ B0, 0 }, { B50, 50 }, { B75, 75 }, { B110, 110 }, { B134, 134 },
	{ B150, 150 }, { B200, 200 }, { B300, 300 }, { B600, 600 },
	{ B1200, 1200 }, { B1800, 1800 }, { B2400, 2400 }, { B4800, 4800 },
	{ B9600, 9600 }, { B19200, 19200 }, { B38400, 38400 },
	{ B57600, 57600 }, { B115200, 115200 }, { B230400, 230400 },
	{ B460800, 460800 }, { B500000, 500000 }, { B576000, 576000 },
	{ B921600, 921600 }, { B1000000, 1000000 }, { B1152000, 1152000 },
	{ B1500000, 1500000 }, { B2000000, 2000000 }, { B2500000, 2500000 },
	{ B3000000, 3000000 }, { B3500000, 3500000 }, { B4000000, 4000000 },
};

static uint32_t word(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	       (uint32_t)p[3] << 24;
}

/* A flag word as text, cut at the buffer's end. */
struct flag_text {
	char buf[200];
	size_t len;
};

static void flag_text_add(struct flag_text *t, const char *s)
{
	while (*s && t->len + 1 < sizeof(t->buf))
		t->buf[t->len++] = *s++;
	t->buf[t->len] = '\0';
}

static void flag_text_hex(struct flag_text *t, const char *sep, uint32_t v)
{
	char hex[16];

	snprintf(hex, sizeof(hex), "%s0x%x", sep, (unsigned int)v);
	flag_text_add(t, hex);
}

/* The flags set by name, what no name covers in hex; 0 for none. */
static void flags_set(struct flag_text *t, uint32_t v, const struct flag *f,
		      size_t n, uint32_t also)
{
	uint32_t named = also;
	const char *sep = "";

	for (size_t i = 0; i < n; i++) {
		named |= f[i].mask;
		if ((v & f[i].mask) == f[i].value && f[i].value) {
			flag_text_add(t, sep);
			flag_text_add(t, f[i].name);
			sep = "|";
		}
	}
	if (v & ~named)
		flag_text_hex(t, sep, v & ~named);
	else if (!*sep)
		flag_text_add(t, "0");
}

/* The same word as the bits it lacks, ~(...): ~0 when it lacks none. */
static void flags_lacking(struct flag_text *t, uint32_t v,
			  const struct flag *f, size_t n)
{
	uint32_t clear = ~v, named = 0;
	const char *sep = "";

	if (!clear) {
		flag_text_add(t, "~0");
		return;
	}
	flag_text_add(t, "~(");
	for (size_t i = 0; i < n; i++) {
		/* Only one-bit flags: a lacking field value has no name. */
		if (f[i].mask != f[i].value || (f[i].mask & (f[i].mask - 1)))
			continue;
		named |= f[i].mask;
		if (clear & f[i].mask) {
			flag_text_add(t, sep);
			flag_text_add(t, f[i].name);
			sep = "|";
		}
	}
	if (clear & ~named)
		flag_text_hex(t, sep, clear & ~named);
	flag_text_add(t, ")");
}

/*
 * A flag word in the shorter of its two exact forms: the flags set, or,
 * for a word with most bits set, the few it lacks.  A word that also
 * holds a field shown apart (the speed in cflag) is always shown as set.
 */
static void show_flags(struct fb_show *out, const char *what, uint32_t v,
		       const struct flag *f, size_t n, uint32_t also)
{
	struct flag_text set = { .len = 0 }, lacking = { .len = 0 };

	flags_set(&set, v, f, n, also);
	if (!also)
		flags_lacking(&lacking, v, f, n);
	fb_show(out, " %s %s", what,
		also || set.len <= lacking.len ? set.buf : lacking.buf);
}

static void show_termios(struct fb_show *out, const unsigned char *data,
			 size_t len)
{
	uint32_t cflag;
	unsigned int code;
	size_t i;

	if (len != KTERMIOS_BYTES)
		return;
	cflag = word(data + 8);
	code = cflag & CBAUD;
	for (i = 0; i < sizeof(speeds) / sizeof(*speeds); i++)
		if (speeds[i].code == code)
			break;
	if (i < sizeof(speeds) / sizeof(*speeds))
		fb_show(out, "speed %u", speeds[i].speed);
	else
		fb_show(out, "speed code 0%o", code);
	show_flags(out, "iflag", word(data), iflags,
		   sizeof(iflags) / sizeof(*iflags), 0);
	show_flags(out, "oflag", word(data + 4), oflags,
		   sizeof(oflags) / sizeof(*oflags), 0);
	show_flags(out, "cflag", cflag, cflags,
		   sizeof(cflags) / sizeof(*cflags), CBAUD);
	show_flags(out, "lflag", word(data + 12), lflags,
		   sizeof(lflags) / sizeof(*lflags), 0);
	fb_show(out, " VTIME %u VMIN %u", data[KTERMIOS_CC + VTIME],
		data[KTERMIOS_CC + VMIN]);
}

static void show_count(struct fb_show *out, const unsigned char *data,
		       size_t len)
{
	if (len == 4)
		fb_show(out, "%u bytes", (unsigned int)word(data));
}

static const struct fb_request tty_ioctls[] = {
	{ TCGETS, "TCGETS", KTERMIOS_BYTES, show_termios },
	{ TCSETS, "TCSETS", KTERMIOS_BYTES, show_termios },
	{ TCSETSW, "TCSETSW", KTERMIOS_BYTES, show_termios },
	{ TCSETSF, "TCSETSF", KTERMIOS_BYTES, show_termios },
	{ TCFLSH, "TCFLSH", 0, NULL },
	{ FIONREAD, "FIONREAD", 4, show_count },
	{ TIOCOUTQ, "TIOCOUTQ", 4, show_count },
};

const struct fb_decoder fb_tty_decoder = {
	.ioctls = tty_ioctls,
	.nioctls = sizeof(tty_ioctls) / sizeof(*tty_ioctls),
	.other = "request",
};
