/*
 * Hands the arguments and stdout to boardcheck_main, whose result becomes the exit status.
 */
#include "boardcheck.h"

int main(int argc, char **argv)
{
	return boardcheck_main(argc, argv, stdout);
}
