/* A program on the virtual board: writes its one byte to the LEDs' node
 * and stays until killed. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	unsigned char b = (unsigned char)strtoul(argc > 1 ? argv[1] : "0", NULL, 0);
	int fd = open("/dev/corelamp", O_WRONLY);

	if (fd < 0 || write(fd, &b, 1) != 1)
		return 1;
	close(fd);
	for (;;)
		pause();
}
