/*
 * What every file of the entry points shares: how an entry point is made
 * (ENTRY, STUB) and how a call on an emulated descriptor is routed to the
 * core with the board locked.
 */
#ifndef FAKEBOARD_ENTRY_H
#define FAKEBOARD_ENTRY_H

#include "core/core.h"
#include "export.h"
#include "fakeboard.h"
#include "trace/trace.h"

#include <errno.h>

#define EXPORT FB_EXPORT
#define MAX_FDS CORE_MAX_FDS

/*
 * Each entry point returns through a stub that leaves FB_POISON in the
 * register of a call's third argument: a variadic call that leaves its
 * argument out (ioctl(fd, request)) right after one of these then passes
 * the poison, not whatever the register last held.  The register is the
 * caller's to lose at every call, so this changes nothing for a correct
 * caller.  The stub's own frame would shift arguments passed on the
 * stack, so on ARMv7 a call with more than four words of them goes
 * straight to its body.
 */
#define ENTRY(ret) __attribute__((used, visibility("hidden"))) ret

#if defined(__x86_64__)
#define STUB(name)							\
	__asm__(".pushsection .text\n"					\
		".globl " #name "\n"					\
		".type " #name ", @function\n"				\
		".globl fb_stub_" #name "\n"				\
		".hidden fb_stub_" #name "\n"				\
		".p2align 4\n"						\
		#name ":\n"						\
		"fb_stub_" #name ":\n"					\
		".cfi_startproc\n"					\
		"subq $8, %rsp\n"					\
		".cfi_adjust_cfa_offset 8\n"				\
		"call fb_entry_" #name "\n"				\
		"addq $8, %rsp\n"					\
		".cfi_adjust_cfa_offset -8\n"				\
		"movabsq $0xFBADFBADFBADFBAD, %rdx\n"			\
		"ret\n"							\
		".cfi_endproc\n"					\
		".size " #name ", .-" #name "\n"				\
		".popsection\n");
#define STUB_STACK_ARGS STUB
#elif defined(__arm__)
#ifdef __thumb__
#define ARM_MODE_AFTER ".thumb\n"
#else
#define ARM_MODE_AFTER ".arm\n"
#endif
#define STUB(name)							\
	__asm__(".pushsection .text\n"					\
		".syntax unified\n"					\
		".globl " #name "\n"					\
		".type " #name ", %function\n"				\
		".globl fb_stub_" #name "\n"				\
		".hidden fb_stub_" #name "\n"				\
		".p2align 2\n"						\
		".arm\n"						\
		#name ":\n"						\
		"fb_stub_" #name ":\n"					\
		".fnstart\n"						\
		"push {r4, lr}\n"					\
		".save {r4, lr}\n"					\
		"bl fb_entry_" #name "\n"				\
		"movw r2, #0xFBAD\n"					\
		"movt r2, #0xFBAD\n"					\
		"pop {r4, pc}\n"					\
		".fnend\n"						\
		".size " #name ", .-" #name "\n"				\
		ARM_MODE_AFTER						\
		".popsection\n");
#define STUB_STACK_ARGS PLAIN
#else
#define STUB PLAIN
#define STUB_STACK_ARGS PLAIN
#endif
/* An entry point without the stub. */
#define PLAIN(name)							\
	extern __typeof__(fb_entry_##name) name				\
		__attribute__((alias("fb_entry_" #name),		\
			       visibility("default")));

/* A call on a descriptor that is emulated when the board is locked. */
#define ROUTED_AS(type, call)						\
	do {								\
		core_lock();						\
		if (core_emulated(fd)) {					\
			type r_ = (type)(call);				\
			int e_ = errno;					\
			core_unlock();					\
			errno = e_;					\
			return r_;					\
		}							\
		core_unlock();						\
	} while (0)

void __chk_fail(void) __attribute__((noreturn));

#endif
