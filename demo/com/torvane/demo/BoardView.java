package com.torvane.demo;

import fakeboard.FakeBoard;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

/** The emulated board's peripherals, drawn live in the terminal. */
final class BoardView {
    /** What the demo got back through the bridges for one frame. */
    record Frame(int switches, int[] samples, int proximity, String compass, String caption) {}

    private final PrintStream out;
    private final boolean ansi;
    private final boolean keys;
    private int drawnLines;
    private String last = "";
    private String serial = "";

    BoardView(PrintStream out, boolean ansi, boolean keys) {
        this.out = out;
        this.ansi = ansi;
        this.keys = keys;
    }

    /** The eight LEDs as the pins drive them, pin 0 on the left. */
    static String leds(int data) {
        StringBuilder s = new StringBuilder();
        for (int pin = 0; pin < 8; pin++)
            s.append((data >> pin & 1) != 0 ? " \u25cf" : " \u25cb");
        return s.toString();
    }

    /** Switches 1 to 8 from the low bits, switch 1 on the left. */
    static String switches(int bits) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < 8; i++)
            s.append((bits >> i & 1) != 0 ? " \u25ae" : " \u25af");
        return s.toString();
    }

    /** The last 32-bit value a display's driver took, little-endian. */
    static String value(String node) {
        byte[] b = FakeBoard.shown(node);
        if (b.length < 4)
            return "(nothing yet)";
        int v = (b[0] & 0xFF) | (b[1] & 0xFF) << 8 | (b[2] & 0xFF) << 16 | b[3] << 24;
        return String.format("0x%08X  %,d", v, v);
    }

    /**
     * The LCD's two lines as the panel shows them, with the cursor's cell
     * marked on a terminal (underlined, or reversed when it blinks) and
     * named after the first line.
     */
    static String[] lcd(FakeBoard.CharPanel p, boolean ansi) {
        if (p == null)
            return new String[] {"(no LCD)", ""};
        int cells = FakeBoard.CharPanel.CELLS, shown = FakeBoard.CharPanel.SHOWN;
        int line = p.cursor / cells, column = p.cursor % cells;
        boolean marked = p.display && (p.cursorOn || p.blink) && column < shown;
        String[] out = new String[2];
        for (int l = 0; l < 2; l++) {
            StringBuilder s = new StringBuilder("[");
            for (int c = 0; c < shown; c++) {
                int b = p.lines[l][c] & 0xFF;
                char ch = !p.display ? ' ' : b >= 0x20 && b < 0x7F ? (char) b : '\u00b7';
                if (ansi && marked && l == line && c == column)
                    s.append(p.blink ? "\u001b[7m" : "\u001b[4m").append(ch).append("\u001b[0m");
                else
                    s.append(ch);
            }
            out[l] = s.append(']').toString();
        }
        if (!p.display)
            out[0] += "   display off";
        else if (p.cursorOn || p.blink)
            out[0] += String.format("   cursor at %d:%d%s", line + 1, column + 1,
                    p.blink ? ", blinking" : "");
        return out;
    }

    /** What the serial port last sent and received. */
    synchronized void serial(String line) {
        serial = line;
    }

    synchronized void draw(Frame f) {
        int data = FakeBoard.gpio(FakeBoard.GPIO_DAT);
        byte[] beep = FakeBoard.shown("/dev/buzzer");
        boolean on = beep.length > 0 && beep[beep.length - 1] != 0;
        String dots = new String(FakeBoard.shown("/dev/pixelgrid"), StandardCharsets.UTF_8);
        String[] lcd = lcd(FakeBoard.charPanel("/dev/charpanel"), ansi);
        StringBuilder samples = new StringBuilder();
        for (int s : f.samples())
            samples.append(String.format("%5d", s));
        String[] lines = {
            "LEDs      " + leds(data) + String.format("   data register 0x%02X", data & 0xFF),
            "Buzzer     " + (on ? "\u266a on " : "\u00b7 off"),
            "Switches  " + switches(f.switches()) + String.format("   GetValue = 0x%08X", f.switches())
                    + (keys ? "   (keys 1-8 flip, q ends)" : ""),
            "LCD        " + lcd[0],
            "           " + lcd[1],
            "Serial     " + serial,
            "Segment    " + value("/dev/segment"),
            "Digits     " + value("/dev/boarddigit"),
            "Dots       [" + dots + "]",
            "Proximity  " + (f.samples().length > 0
                    ? String.format("%4d   smoothed from%s", f.proximity(), samples) : ""),
            "Compass    " + f.compass(),
            "           " + f.caption(),
        };
        String frame = String.join("\n", lines);
        if (!ansi) {
            if (!frame.equals(last))
                out.println(frame);
            last = frame;
            return;
        }
        StringBuilder s = new StringBuilder();
        if (drawnLines > 0)
            s.append("\u001b[").append(drawnLines).append('F');
        for (String line : lines)
            s.append("\u001b[2K").append(line).append('\n');
        out.print(s);
        out.flush();
        drawnLines = lines.length;
    }
}
