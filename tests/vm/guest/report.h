/*
 * The guest programs' verdicts, one line each on the console for the host
 * to judge: "VMT ok NAME" or "VMT fail NAME: WHY".  Each line is flushed
 * at once, so that the host has it before whatever the guest does next.
 */
#ifndef TESTS_VM_GUEST_REPORT_H
#define TESTS_VM_GUEST_REPORT_H

#include <stdarg.h>
#include <stdio.h>

static int vmt_failures;

static void vmt_result(int ok, const char *name, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

static void vmt_result(int ok, const char *name, const char *fmt, ...)
{
	va_list ap;

	if (ok) {
		printf("VMT ok %s\n", name);
	} else {
		vmt_failures++;
		printf("VMT fail %s: ", name);
		va_start(ap, fmt);
		vprintf(fmt, ap);
		va_end(ap);
		printf("\n");
	}
	fflush(stdout);
}

#endif
