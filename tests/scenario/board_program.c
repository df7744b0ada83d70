/* The program the scenario tests run on the virtual board.  It lights
 * pins 4 to 7, sounds the buzzer, writes 1234 to the segment display,
 * HELLO to the dot-matrix and two lines to the LCD, then shows the
 * switches on the digit display whenever they change and answers "ping"
 * on the serial line with "pong", until it is killed.
 *   refuse   also makes one refused call: an LCD position past its cells
 *   exit N   ends with status N after 300 ms
 */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define LCD_POS 0x4004BC07UL

static void put(const char *node, const void *bytes, size_t n)
{
	int fd = open(node, O_WRONLY);

	if (fd < 0 || write(fd, bytes, n) != (ssize_t)n)
		exit(10);
	close(fd);
}

static int lcd_pos(int fd, unsigned char position)
{
	unsigned char block[28] = {0};

	block[2] = 1;	/* display on */
	block[9] = position;
	return ioctl(fd, LCD_POS, block);
}

static void lcd_line(int fd, unsigned char position, const char *text)
{
	if (lcd_pos(fd, position) != 0 ||
	    write(fd, text, strlen(text)) != (ssize_t)strlen(text))
		exit(11);
}

/* Answers each "ping" line with "pong"; reads only what is there, so
 * that no read is refused. */
static void serial_step(int fd, char *line, size_t *len)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	char c;

	while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) &&
	       read(fd, &c, 1) == 1) {
		if (c != '\r' && c != '\n') {
			if (*len < 63)
				line[(*len)++] = c;
			continue;
		}
		if (*len == 4 && memcmp(line, "ping", 4) == 0 &&
		    write(fd, "pong\r\n", 6) != 6)
			exit(12);
		*len = 0;
	}
}

int main(int argc, char **argv)
{
	unsigned char leds = 0x0F, on = 1;
	int32_t segment = 1234, bits = -1, last = -1;
	int exit_after = argc > 2 && strcmp(argv[1], "exit") == 0 ?
		atoi(argv[2]) : -1;
	const char *serial = getenv("BOARD_SERIAL");
	struct termios raw;
	struct timespec start, now;
	char line[64];
	size_t len = 0;
	int lcd, switches, tty = -1;

	put("/dev/corelamp", &leds, 1);
	put("/dev/buzzer", &on, 1);
	put("/dev/segment", &segment, 4);
	put("/dev/pixelgrid", "HELLO", 5);
	lcd = open("/dev/charpanel", O_WRONLY);
	if (lcd < 0)
		return 13;
	lcd_line(lcd, 0, "Hello, board!");
	lcd_line(lcd, 40, "ready");
	if (argc > 1 && strcmp(argv[1], "refuse") == 0 && lcd_pos(lcd, 200) == 0)
		return 15;
	close(lcd);
	if (serial) {
		tty = open(serial, O_RDWR | O_NOCTTY | O_NONBLOCK);
		if (tty >= 0 && tcgetattr(tty, &raw) == 0) {
			cfmakeraw(&raw);
			tcsetattr(tty, TCSANOW, &raw);
		}
	}
	switches = open("/dev/togglebank", O_RDONLY);
	clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		if (read(switches, &bits, 4) == 4 && bits != last) {
			int fd = open("/dev/boarddigit", O_RDWR);

			if (fd < 0 || write(fd, &bits, 4) != 4)
				return 14;
			close(fd);
			last = bits;
		}
		if (tty >= 0)
			serial_step(tty, line, &len);
		clock_gettime(CLOCK_MONOTONIC, &now);
		if (exit_after >= 0 && (now.tv_sec - start.tv_sec) * 1000 +
		    (now.tv_nsec - start.tv_nsec) / 1000000 >= 300)
			return exit_after;
		nanosleep(&(struct timespec){0, 10 * 1000 * 1000}, NULL);
	}
}
