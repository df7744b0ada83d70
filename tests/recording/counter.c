/* A counter on the virtual board, for the recording's tests: it shows how
 * often switch 0 was turned on as "Count N" on the LCD's first line,
 * looking every 10 ms until it is killed.  Copies of it, each with one
 * fault:
 *   both-edges        counts switch 0 turned off as well
 *   wrong-while-off   shows one too many while switch 2 is off
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define LCD_POS 0x4004BC07UL

static int show(int lcd, int count)
{
	unsigned char block[28] = {0};
	char text[17];

	block[2] = 1;	/* display on, the cursor at the first cell */
	snprintf(text, sizeof(text), "Count %-10d", count);
	return ioctl(lcd, LCD_POS, block) == 0 && write(lcd, text, 16) == 16;
}

int main(int argc, char **argv)
{
	const char *fault = argc > 1 ? argv[1] : "";
	int both = strcmp(fault, "both-edges") == 0;
	int wrong = strcmp(fault, "wrong-while-off") == 0;
	int lcd = open("/dev/charpanel", O_WRONLY);
	int switches = open("/dev/togglebank", O_RDONLY);
	int32_t bits, last = -1;
	int count = 0;

	if (lcd < 0 || switches < 0)
		return 1;
	for (;; nanosleep(&(struct timespec){0, 10 * 1000 * 1000}, NULL)) {
		if (read(switches, &bits, 4) != 4)
			return 2;
		if (bits == last)
			continue;
		if (last >= 0 && ((bits ^ last) & 1) && ((bits & 1) || both))
			count++;
		if (!show(lcd, wrong && !(bits & 4) ? count + 1 : count))
			return 3;
		last = bits;
	}
}
