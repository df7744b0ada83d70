package com.torvane.demo;

import fakeboard.FakeBoard;
import java.io.PrintStream;

/** The emulated board's peripherals, drawn live in the terminal. */
final class BoardView {
    private final PrintStream out;
    private final boolean ansi;
    private int drawnLines;
    private String last = "";

    BoardView(PrintStream out, boolean ansi) {
        this.out = out;
        this.ansi = ansi;
    }

    /** The eight LEDs as the pins drive them, pin 0 on the left. */
    static String leds(int data) {
        StringBuilder s = new StringBuilder();
        for (int pin = 0; pin < 8; pin++)
            s.append((data >> pin & 1) != 0 ? " \u25cf" : " \u25cb");
        return s.toString();
    }

    synchronized void draw(String caption) {
        int data = FakeBoard.gpio(FakeBoard.GPIO_DAT);
        String[] lines = {
            "LEDs  " + leds(data) + String.format("   data register 0x%02X", data & 0xFF),
            "      " + caption,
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
