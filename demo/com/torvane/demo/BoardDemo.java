package com.torvane.demo;

import com.torvane.corelamp.CoreLampActivity;
import fakeboard.FakeBoard;

/**
 * Drives the board's peripherals through the real bridge libraries, on
 * the emulated board, and shows what the drivers do. --loop repeats until
 * interrupted; --plain prints frames as lines instead of redrawing.
 */
public final class BoardDemo {
    private static final int STEP_MS = 120;

    public static void main(String[] args) throws InterruptedException {
        boolean loop = false;
        boolean plain = System.console() == null;
        for (String a : args) {
            if (a.equals("--loop"))
                loop = true;
            else if (a.equals("--plain"))
                plain = true;
        }

        FakeBoard.reset();
        FakeBoard.corelampNode("/dev/corelamp", 0);
        if (FakeBoard.moduleLoad() != 0)
            throw new IllegalStateException("the corelamp module did not load");

        BoardView view = new BoardView(System.out, !plain);
        CoreLampActivity leds = new CoreLampActivity();
        System.out.println("The board's LEDs, driven through libcorelamp and the corelamp module:");
        do {
            for (Pattern p : PATTERNS) {
                for (int value : p.values) {
                    int result = leds.LEDControl(value);
                    view.draw(String.format("%-12s LEDControl(0x%02X) = %d", p.name, value, result));
                    Thread.sleep(STEP_MS);
                }
            }
        } while (loop);
        leds.LEDControl(0);
        view.draw("done");
    }

    private record Pattern(String name, int[] values) {}

    private static final Pattern[] PATTERNS = {
        new Pattern("count", range(0, 16)),
        new Pattern("walk", new int[] {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}),
        new Pattern("bounce", new int[] {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01}),
        new Pattern("fill", new int[] {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF}),
        new Pattern("alternate", new int[] {0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55}),
        new Pattern("blink", new int[] {0xFF, 0x00, 0xFF, 0x00}),
    };

    private static int[] range(int from, int to) {
        int[] v = new int[to - from];
        for (int i = 0; i < v.length; i++)
            v[i] = from + i;
        return v;
    }
}
