/*
 * The Java side's view of the board's files, made from their C layouts
 * (panel/panel.h, trace/calls_file.h) as the build runs: every size and
 * offset the Java side reads, so that a field moved in C is read where it
 * now is.  "layouts DIR" writes DIR/PanelLayout.java and
 * DIR/CallsLayout.java, in package fakeboard.
 */
#include "panel/panel.h"
#include "trace/calls_file.h"

#include <stddef.h>
#include <stdio.h>

/* Writes two Java constant classes one after the other through a single shared stream. begin opens
   a file into out, value, text and AT each append one constant to whatever out points at, and end
   finishes the class and closes the file. panel and calls each run that whole sequence, so nothing
   may be printed before begin succeeds or after end. Sizes and offsets come from sizeof and
   offsetof, so they hold for the compiler and target this program is built with. */
static FILE *out;

/* The constant is declared as a Java int although v is a long long, so v must fit in 32 signed
   bits: 2147483648 would print here without complaint, and the Java compiler would then reject the
   literal. */
static void value(const char *name, long long v)
{
	fprintf(out, "    public static final int %s = %lld;\n", name, v);
}

/* v goes between the quotes unescaped, so it must hold no quote, backslash or line break. */
static void text(const char *name, const char *v)
{
	fprintf(out, "    public static final String %s = \"%s\";\n", name, v);
}

#define AT(name, type, member) value(name, (long long)offsetof(type, member))

/* On 0, out is open and the class body is begun, and the caller must finish with end. On -1 the
   reason has been printed and out is null, so the caller must neither print nor call end. */
static int begin(const char *dir, const char *name, const char *header,
		 const char *what)
{
	char path[4096];

	snprintf(path, sizeof(path), "%s/%s.java", dir, name);
	/* An earlier file of this name is emptied first, but a missing directory is not created and
	   makes this fail. */
	out = fopen(path, "w");
	if (!out) {
		perror(path);
		return -1;
	}
	/* name serves for the file, the class and its constructor, because Java wants a public class
	   in a file of the same name. The private constructor keeps the class to its constants. */
	fprintf(out, "// Made by the build from %s (fakeboard/java/layouts.c): edit those, not this.\n"
		     "package fakeboard;\n\n"
		     "/** The %s as C lays it out: sizes, and offsets in bytes. */\n"
		     "public final class %s {\n"
		     "    private %s() {}\n\n", header, what, name, name);
	return 0;
}

static int end(void)
{
	fprintf(out, "}\n");
	/* Output is buffered, so a full disk may show only when fclose writes out the rest; its
	   failure becomes the program's exit status. */
	return fclose(out) == 0 ? 0 : -1;
}

static int panel(const char *dir)
{
	if (begin(dir, "PanelLayout", "fakeboard/panel/panel.h", "panel"))
		return -1;
	text("ENV", FB_PANEL_ENV);
	value("MAGIC", FB_PANEL_MAGIC);
	value("VERSION", FB_PANEL_VERSION);
	value("BYTES", FB_PANEL_BYTES);
	value("FRAMES", FB_PANEL_FRAMES);
	/* sizeof counts any padding at the frame's end, so this is also the step from one frame to the
	   next in a C array. */
	value("FRAME_BYTES", sizeof(struct fb_panel_frame));
	value("MAX_DISTANCE", FB_PANEL_MAX_DISTANCE);
	value("SWITCHES", FB_PANEL_SWITCHES);
	value("HEADINGS", FB_PANEL_HEADINGS);
	value("LCD_DISPLAY", FB_PANEL_LCD_DISPLAY);
	value("LCD_CURSOR", FB_PANEL_LCD_CURSOR);
	value("LCD_BLINK", FB_PANEL_LCD_BLINK);
	value("COMPASS_CALIBRATED", FB_PANEL_COMPASS_CALIBRATED);
	value("COMPASS_APPLIED", FB_PANEL_COMPASS_APPLIED);
	value("DOTS", FB_PANEL_DOTS);
	value("SERIAL", FB_PANEL_SERIAL);
	/* sizeof does not evaluate its operand, so the null pointer is never followed; it only gives a
	   way to name the member's type. */
	value("END_TEXT", sizeof(((struct fb_panel *)0)->app_end));
	/* Measures one element of lcd, not the whole array. */
	value("LCD_CELLS", sizeof(((struct fb_panel_frame *)0)->lcd[0]));
	/* Halving turns bytes into two-byte units: an in_use of 12 bytes would give 6. */
	value("COMPASS_WORDS", sizeof(((struct fb_panel_frame *)0)->in_use) / 2);
	fprintf(out, "\n    // In the file.\n");
	AT("AT_MAGIC", struct fb_panel, magic);
	AT("AT_VERSION", struct fb_panel, version);
	AT("AT_SIZE", struct fb_panel, size);
	AT("AT_OWNER", struct fb_panel, owner);
	AT("AT_PUBLISHED", struct fb_panel, published);
	AT("AT_WAITING", struct fb_panel, waiting);
	AT("AT_IN_SWITCHES", struct fb_panel, in_switches);
	AT("AT_IN_DISTANCE", struct fb_panel, in_distance);
	AT("AT_IN_MOVING", struct fb_panel, in_moving);
	AT("AT_IN_HEADING", struct fb_panel, in_heading);
	AT("AT_IN_TURNING", struct fb_panel, in_turning);
	AT("AT_IN_COUNT", struct fb_panel, in_count);
	AT("AT_SERIAL_SEQ", struct fb_panel, serial_seq);
	AT("AT_FAR_PRESENT", struct fb_panel, far_present);
	AT("AT_APP_END", struct fb_panel, app_end);
	AT("AT_FAR_END", struct fb_panel, far_end);
	AT("AT_SENT_LEN", struct fb_panel, sent_len);
	AT("AT_SENT", struct fb_panel, sent);
	AT("AT_GOT_LEN", struct fb_panel, got_len);
	AT("AT_GOT", struct fb_panel, got);
	/* No member bears this name: the constant is where pad2 starts, so moving pad2 moves the end
	   that Java sees. */
	AT("AT_SERIAL_END", struct fb_panel, pad2);
	AT("AT_RING", struct fb_panel, ring);
	fprintf(out, "\n    // In a frame.\n");
	/* These offsets count from the start of a frame, not of the file: with a frame at byte 4096, a
	   member at offset 8 is read at 4104. */
	AT("FRAME_SEQ", struct fb_panel_frame, seq);
	AT("FRAME_PUBLISHER", struct fb_panel_frame, publisher);
	AT("FRAME_FRAMES", struct fb_panel_frame, frames);
	AT("FRAME_INPUTS_TAKEN", struct fb_panel_frame, inputs_taken);
	AT("FRAME_T_NS", struct fb_panel_frame, t_ns);
	AT("FRAME_GPIO_CON", struct fb_panel_frame, gpio_con);
	AT("FRAME_GPIO_DAT", struct fb_panel_frame, gpio_dat);
	AT("FRAME_GPIO_PUD", struct fb_panel_frame, gpio_pud);
	AT("FRAME_LED_OPEN", struct fb_panel_frame, led_open);
	AT("FRAME_BUZZER", struct fb_panel_frame, buzzer);
	AT("FRAME_SWITCHES", struct fb_panel_frame, switches);
	AT("FRAME_SEGMENT", struct fb_panel_frame, segment);
	AT("FRAME_SEGMENT_LEN", struct fb_panel_frame, segment_len);
	AT("FRAME_DIGITS", struct fb_panel_frame, digits);
	AT("FRAME_DIGITS_LEN", struct fb_panel_frame, digits_len);
	AT("FRAME_DISTANCE", struct fb_panel_frame, distance);
	AT("FRAME_HEADING", struct fb_panel_frame, heading);
	AT("FRAME_COMPASS_FLAGS", struct fb_panel_frame, compass_flags);
	AT("FRAME_LCD_FLAGS", struct fb_panel_frame, lcd_flags);
	AT("FRAME_IN_USE", struct fb_panel_frame, in_use);
	AT("FRAME_LCD_CURSOR", struct fb_panel_frame, lcd_cursor);
	AT("FRAME_LCD", struct fb_panel_frame, lcd);
	AT("FRAME_DOTS_LEN", struct fb_panel_frame, dots_len);
	AT("FRAME_DOTS", struct fb_panel_frame, dots);
	return end();
}

static int calls(const char *dir)
{
	if (begin(dir, "CallsLayout", "fakeboard/trace/calls_file.h",
		  "calls file"))
		return -1;
	text("ENV", FB_CALLS_ENV);
	value("MAGIC", FB_CALLS_MAGIC);
	value("VERSION", FB_CALLS_VERSION);
	value("SLOTS", FB_CALLS_SLOTS);
	value("SLOT_SIZE", sizeof(struct fb_call_slot));
	value("FILE_BYTES", FB_CALLS_FILE_BYTES);
	value("CALL_NODE", FB_CALL_NODE);
	value("CALL_BYTES", FB_CALL_BYTES);
	value("CALL_TEXT", FB_CALL_TEXT);
	fprintf(out, "\n    // In the file.\n");
	AT("AT_MAGIC", struct fb_calls_file, magic);
	AT("AT_VERSION", struct fb_calls_file, version);
	AT("AT_SLOTS", struct fb_calls_file, slots);
	/* This is where the file records its slot size; SLOT_SIZE above is the size itself. */
	AT("AT_SLOT_SIZE", struct fb_calls_file, slot_bytes);
	AT("AT_START", struct fb_calls_file, start_ns);
	AT("AT_NEXT", struct fb_calls_file, next);
	AT("AT_SLOT", struct fb_calls_file, slot);
	fprintf(out, "\n    // In a slot.\n");
	/* As with frames, these count from the start of one slot. */
	AT("SLOT_SEQ", struct fb_call_slot, seq);
	AT("SLOT_PID", struct fb_call_slot, pid);
	AT("SLOT_TID", struct fb_call_slot, tid);
	AT("SLOT_OP", struct fb_call_slot, op);
	AT("SLOT_T_NS", struct fb_call_slot, t_ns);
	AT("SLOT_ERR", struct fb_call_slot, err);
	AT("SLOT_LEN", struct fb_call_slot, len);
	AT("SLOT_NODE", struct fb_call_slot, node);
	AT("SLOT_BYTES", struct fb_call_slot, bytes);
	AT("SLOT_TEXT", struct fb_call_slot, text);
	return end();
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s DIR\n", argv[0]);
		return 2;
	}
	/* A failure in panel (-1 counts as true) skips calls, so CallsLayout.java is then not written.
	   Either failure exits with 1, apart from the 2 for wrong usage. */
	return panel(argv[1]) || calls(argv[1]) ? 1 : 0;
}
