package com.torvane.demo;

import fakeboard.Panel;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;

/** The virtual board's peripherals as its panel shows them, drawn live in the terminal. */
final class BoardView {
    /** What the demo got back through the bridges for one frame. */
    record Frame(int switches, int proximity, String compass, String caption) {}

    static final int CELLS = 40, SHOWN = 16;

    private final Panel panel;
    private final PrintStream out;
    private final boolean ansi;
    private final boolean keys;
    private int drawnLines;
    private String last = "";
    private String serial = "";

    BoardView(Panel panel, PrintStream out, boolean ansi, boolean keys) {
        this.panel = panel;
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

    /** The last 32-bit value a display's driver took. */
    static String value(int v, int len) {
        return len < 4 ? "(nothing yet)" : String.format("0x%08X  %,d", v, v);
    }

    /**
     * The LCD's two lines as the panel shows them, with the cursor's cell
     * marked on a terminal (underlined, or reversed when it blinks) and
     * named after the first line.
     */
    static String[] lcd(Panel.Snapshot p, boolean ansi) {
        int line = p.cursor / CELLS, column = p.cursor % CELLS;
        boolean marked = p.display && (p.cursorOn || p.blink) && column < SHOWN;
        String[] out = new String[2];
        for (int l = 0; l < 2; l++) {
            StringBuilder s = new StringBuilder("[");
            for (int c = 0; c < SHOWN; c++) {
                int b = p.lcd[l][c] & 0xFF;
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

    /** The panel as published now: what the bridges did is on it once they return. */
    private Panel.Snapshot board() throws InterruptedException {
        for (int tries = 0; tries < 100; tries++) {
            Panel.Snapshot b = panel.snapshot();
            if (b != null)
                return b;
            Thread.sleep(5);
        }
        throw new IllegalStateException("the board publishes nothing into its panel");
    }

    synchronized void draw(Frame f) throws InterruptedException {
        Panel.Snapshot b = board();
        int data = b.gpioDat;
        String dots = new String(b.dots, StandardCharsets.UTF_8);
        String[] lcd = lcd(b, ansi);
        String[] lines = {
            "LEDs      " + leds(data) + String.format("   data register 0x%02X", data & 0xFF),
            "Buzzer     " + (b.buzzer != 0 ? "\u266a on " : "\u00b7 off"),
            "Switches  " + switches(f.switches()) + String.format("   GetValue = 0x%08X", f.switches())
                    + (keys ? "   (keys 1-8 flip, q ends)" : ""),
            "LCD        " + lcd[0],
            "           " + lcd[1],
            "Serial     " + serial,
            "Segment    " + value(b.segment, b.segmentLen),
            "Digits     " + value(b.digits, b.digitsLen),
            "Dots       [" + dots + "]",
            "Proximity  " + String.format("%4d   the obstacle at %d cm%s", f.proximity(), b.distance,
                    panel.moving() ? ", drifting" : ""),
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
