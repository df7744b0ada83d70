/*
 * The corelamp module's writable data on pages of its own, so that the
 * emulated board can map them from board memory: one module with one
 * busy flag for every process on the board, as in a kernel.
 */
SECTIONS
{
	fb_module_data : ALIGN(4096)
	{
		HIDDEN(fb_module_data_start = .);
		*libcorelamp_hosted.a:corelamp.c.o(.data .bss)
		. = ALIGN(4096);
		HIDDEN(fb_module_data_end = .);
	}
}
INSERT AFTER .data;
