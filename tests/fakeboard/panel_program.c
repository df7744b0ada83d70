/* A program on the virtual board.  With a byte: writes it to the LEDs'
 * node and stays until killed, or with "return" or "exit" after it ends
 * at once that way.  With "read": its very first calls read the switches
 * and the obstacle, and it prints each read's count and value.  With
 * "flash N": writes 1 to N to the digit display, each overwritten with 0
 * at once, and ends.  With "count MS": reads the switches every MS ms, and
 * once they have changed from what they first were, writes to the digit
 * display the rounds counted since, each round, until killed. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void first_read(const char *path)
{
	int32_t v = -1;
	int fd = open(path, O_RDONLY);
	ssize_t n = read(fd, &v, sizeof(v));

	printf("%zd %d\n", n, (int)v);
	close(fd);
}

int main(int argc, char **argv)
{
	if (argc > 2 && strcmp(argv[1], "flash") == 0) {
		int fd = open("/dev/boarddigit", O_WRONLY);

		for (int32_t i = 1, zero = 0; i <= atoi(argv[2]); i++)
			if (write(fd, &i, sizeof(i)) != sizeof(i) ||
			    write(fd, &zero, sizeof(zero)) != sizeof(zero))
				return 1;
		return close(fd);
	}
	if (argc > 2 && strcmp(argv[1], "count") == 0) {
		long ms = atol(argv[2]);
		struct timespec pause = { ms / 1000, ms % 1000 * 1000000 };
		int toggles = open("/dev/togglebank", O_RDONLY);
		int digits = open("/dev/boarddigit", O_WRONLY);
		int32_t first = -1, now = -1, rounds = 0;

		if (toggles < 0 || digits < 0 ||
		    read(toggles, &first, sizeof(first)) != sizeof(first))
			return 1;
		for (;; nanosleep(&pause, NULL)) {
			if (read(toggles, &now, sizeof(now)) != sizeof(now))
				return 1;
			if (rounds == 0 && now == first)
				continue;
			rounds++;
			if (write(digits, &rounds, sizeof(rounds)) != sizeof(rounds))
				return 1;
		}
	}
	if (argc > 1 && strcmp(argv[1], "read") == 0) {
		first_read("/dev/togglebank");
		first_read("/dev/proximity");
		return 0;
	}
	unsigned char b = (unsigned char)strtoul(argc > 1 ? argv[1] : "0", NULL, 0);
	int fd = open("/dev/corelamp", O_WRONLY);

	if (fd < 0 || write(fd, &b, 1) != 1)
		return 1;
	close(fd);
	if (argc > 2 && strcmp(argv[2], "return") == 0)
		return 0;
	if (argc > 2 && strcmp(argv[2], "exit") == 0)
		exit(0);
	for (;;)
		pause();
}
