/*
 * A native program for the board, through its nodes alone: each DIP
 * switch lights its LED, the digit display and the LCD show the
 * switches, and on the serial line a line "switches?" is answered with
 * the switches ("switches 0x05"), any other line with "?".  It reads the
 * switches every 20 ms and the serial line without waiting, until it is
 * ended.  The serial port is the one BOARD_SERIAL names (the virtual
 * board's), else the first argument; without either, no serial line.
 *
 *   cc -Wall -O2 -o switches examples/native/switches.c
 *   ./dev.sh board -- ./switches
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* The LCD's commands; each is handed the whole 28-byte command block. */
#define LCD_POS 0x4004BC07UL
#define LCD_BLOCK_BYTES 28
#define LCD_BLOCK_DISPLAY 2
#define LCD_BLOCK_POSITION 9
#define LCD_LINE_2 40
#define LCD_COLUMNS 16

/* One write of bytes to a node, opened for it and closed again. */
static int put(const char *node, int flags, const void *bytes, size_t n)
{
	int fd = open(node, flags);
	ssize_t done;

	if (fd < 0)
		return -1;
	done = write(fd, bytes, n);
	close(fd);
	return done == (ssize_t)n ? 0 : -1;
}

/* The LED module wires byte bit i to pin 7 - i: mirror the bits so that
 * switch N lights the LED of pin N. */
static int show_leds(uint8_t switches)
{
	uint8_t byte = 0;

	for (int i = 0; i < 8; i++)
		byte |= (uint8_t)(((switches >> i) & 1) << (7 - i));
	return put("/dev/corelamp", O_WRONLY, &byte, 1);
}

/* A 32-bit value, its bytes as they lie in memory: the board is
 * little-endian, as this machine is. */
static int show_digits(int32_t value)
{
	return put("/dev/boarddigit", O_WRONLY, &value, sizeof(value));
}

/* Text from a cell of the LCD on: the position command, then the text,
 * padded with blanks over what the line showed before. */
static int show_lcd(unsigned char position, const char *text)
{
	unsigned char block[LCD_BLOCK_BYTES] = { 0 };
	char cells[LCD_COLUMNS + 1];
	int fd = open("/dev/charpanel", O_WRONLY | O_NONBLOCK);
	int ok;

	if (fd < 0)
		return -1;
	block[LCD_BLOCK_DISPLAY] = 1;
	block[LCD_BLOCK_POSITION] = position;
	snprintf(cells, sizeof(cells), "%-*s", LCD_COLUMNS, text);
	ok = ioctl(fd, LCD_POS, block) == 0 &&
	     write(fd, cells, LCD_COLUMNS) == LCD_COLUMNS;
	close(fd);
	return ok ? 0 : -1;
}

/* The serial port raw, 115200 bit/s, and never waited on: a read with
 * nothing there fails at once with EAGAIN. */
static int open_serial(const char *path)
{
	struct termios raw;
	int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);

	if (fd < 0)
		return -1;
	if (tcgetattr(fd, &raw) == 0) {
		cfmakeraw(&raw);
		cfsetispeed(&raw, B115200);
		cfsetospeed(&raw, B115200);
		tcsetattr(fd, TCSANOW, &raw);
	}
	return fd;
}

/* Takes what the line holds now, a byte at a time, and answers each line
 * as it ends (CR or LF). */
static void poll_serial(int fd, char *line, size_t *len, uint8_t switches)
{
	char c, answer[32];
	int n;

	for (;;) {
		ssize_t got = read(fd, &c, 1);

		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;		/* nothing more yet */
		if (got != 1)
			return;
		if (c != '\r' && c != '\n') {
			if (*len < 63)
				line[(*len)++] = c;
			continue;
		}
		if (*len == 0)
			continue;	/* the LF of a CR LF */
		if (*len == 9 && memcmp(line, "switches?", 9) == 0)
			n = snprintf(answer, sizeof(answer),
				     "switches 0x%02X\r\n", switches);
		else
			n = snprintf(answer, sizeof(answer), "?\r\n");
		if (write(fd, answer, (size_t)n) != n)
			perror("serial write");
		*len = 0;
	}
}

int main(int argc, char **argv)
{
	const char *serial = getenv("BOARD_SERIAL");
	int switches_fd, tty = -1, last = -1;
	char line[64], text[LCD_COLUMNS + 1];
	size_t len = 0;
	uint8_t switches = 0;

	if (!serial && argc > 1)
		serial = argv[1];
	switches_fd = open("/dev/togglebank", O_RDONLY);
	if (switches_fd < 0) {
		perror("/dev/togglebank");
		return 1;
	}
	if (serial) {
		tty = open_serial(serial);
		if (tty < 0)
			perror(serial);
	}
	show_lcd(0, "Switches");
	for (;;) {
		int32_t value;

		/* One read of four bytes: the switches as a 32-bit value. */
		if (read(switches_fd, &value, sizeof(value)) == sizeof(value) &&
		    value != last) {
			switches = (uint8_t)value;
			snprintf(text, sizeof(text), "0x%02X", switches);
			if (show_leds(switches) || show_digits(value) ||
			    show_lcd(LCD_LINE_2, text))
				perror("showing the switches");
			last = value;
		}
		if (tty >= 0)
			poll_serial(tty, line, &len, switches);
		nanosleep(&(struct timespec){ 0, 20 * 1000 * 1000 }, NULL);
	}
}
