package com.torvane.demo;

import com.torvane.boarddigit.BoardDigitActivity;
import com.torvane.buzzer.BuzzerActivity;
import com.torvane.charpanel.CharPanelActivity;
import com.torvane.corelamp.CoreLampActivity;
import com.torvane.magsense.MagsenseActivity;
import com.torvane.pixelgrid.PixelGridActivity;
import com.torvane.proximity.ProximityActivity;
import com.torvane.segment.SegmentActivity;
import com.torvane.togglebank.ToggleBankActivity;
import fakeboard.FakeBoard;
import fakeboard.Panel;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * Drives the board's peripherals through the real bridge libraries, on
 * the virtual board (run-board, which run-demo uses), and shows what the
 * drivers do from the board's panel; the serial port is the board's
 * null-modem cable. --loop repeats until interrupted; --plain prints
 * frames as lines instead of redrawing. On a terminal, keys 1-8 flip the
 * DIP switches and q ends the run; without one the demo flips them
 * itself. The obstacle and the heading are the panel's (the page's
 * slider, or drifting by themselves). The compass is calibrated only where
 * /etc is the demo's own (run-demo gives it one when it may): its
 * calibration file's path is fixed, and the machine's /etc is never
 * written.
 */
public final class BoardDemo {
    private static final int STEP_MS = 120;
    private static final String TEXT = "  HELLO FROM THE BOARD \u00b7 Gr\u00fc\u00dfe \u00b7 ";
    private static final int DOTS_WIDTH = 16;

    public static void main(String[] args) throws Exception {
        boolean loop = false;
        boolean plain = System.console() == null;
        for (String a : args) {
            if (a.equals("--loop"))
                loop = true;
            else if (a.equals("--plain"))
                plain = true;
            else {
                System.err.println("run-demo: unknown option '" + a + "'; usage: run-demo [--plain] [--loop]");
                System.exit(2);
            }
        }

        Panel panel = Panel.ofThisBoard();
        if (panel == null) {
            System.err.println("The demo runs on the virtual board: build/run-demo, or build/run-board"
                    + " -- java ... com.torvane.demo.BoardDemo");
            System.exit(2);
        }
        CoreLampActivity leds = new CoreLampActivity();
        BuzzerActivity buzzer = new BuzzerActivity();
        ToggleBankActivity switches = new ToggleBankActivity();
        SegmentActivity segment = new SegmentActivity();
        BoardDigitActivity digits = new BoardDigitActivity();
        PixelGridActivity dots = new PixelGridActivity();
        ProximityActivity proximity = new ProximityActivity();
        CharPanelActivity lcd = new CharPanelActivity();
        Compass compass = new Compass();

        SwitchBank bank = new SwitchBank(panel);
        Keys keys = System.console() != null ? Keys.start(bank) : null;

        BoardView view = new BoardView(panel, System.out, !plain, keys != null);
        System.out.println("The board's peripherals, driven through their bridge libraries:");
        SerialLink serial = new SerialLink();
        System.out.println(serial.greeting());
        int step = 0, bits = 0;
        do {
            // Each round on a fresh board, so that its call log never fills.
            setUpBoard();
            compass.calibrate();
            switches.Open();
            round:
            for (int pi = 0; pi < PATTERNS.length; pi++) {
                Pattern p = PATTERNS[pi];
                // The LCD's cursor on every other pattern, blinking in "blink".
                lcd.IOCtlCursor(pi % 2);
                lcd.IOCtlBlink(p.name.equals("blink") ? 1 : 0);
                for (int i = 0; i < p.values.length; i++, step++) {
                    if (keys != null && keys.quit)
                        break round;
                    long began = System.nanoTime();
                    int led = leds.LEDControl(p.values[i]);
                    // A short beep as each pattern starts.
                    buzzer.BuzzerControl(i < 2 ? 1 : 0);
                    segment.SegmentControl(step);

                    if (keys == null && step % 5 == 4)
                        bank.flip(step / 5 % 8);
                    bits = switches.GetValue();
                    digits.SegmentControl(bits);

                    int from = step % TEXT.length();
                    String window = (TEXT + TEXT).substring(from, from + DOTS_WIDTH);
                    dots.PixelGridControl(window);

                    // The pattern on line 1; the LED value typed onto line 2.
                    lcd.CharPanelOut(lcdLine(p.name + " " + (i + 1) + "/" + p.values.length),
                            lcdLine(""));
                    lcd.IOCtlPos(40);
                    lcd.IOCtlWriteByte(String.format("LEDs 0x%02X", p.values[i]));

                    int near = proximity.getProximityValue();
                    view.serial(serial.step(step, p.values[i], bits));
                    // The bridge pauses 100 ms in each heading.
                    compass.read();

                    view.draw(new BoardView.Frame(bits, near, compass.line(),
                            String.format("%-10s LEDControl(0x%02X) = %d", p.name, p.values[i], led)));
                    long spent = (System.nanoTime() - began) / 1_000_000;
                    Thread.sleep(Math.max(0, STEP_MS - spent));
                }
            }
            switches.Close();
        } while (loop && (keys == null || !keys.quit));
        leds.LEDControl(0);
        buzzer.BuzzerControl(0);
        lcd.IOCtlCursor(0);
        lcd.IOCtlBlink(0);
        lcd.CharPanelOut(lcdLine("done"), lcdLine(""));
        view.draw(new BoardView.Frame(bits, proximity.getProximityValue(),
                compass.line(), "done"));
        serial.close();
    }

    static void setUpBoard() {
        FakeBoard.reset();
        FakeBoard.corelampNode("/dev/corelamp", 0);
        if (FakeBoard.moduleLoad() != 0)
            throw new IllegalStateException("the corelamp module did not load");
        for (String node : new String[] {"/dev/buzzer", "/dev/segment", "/dev/boarddigit",
                "/dev/pixelgrid"})
            FakeBoard.node(node, FakeBoard.RW);
        FakeBoard.deviceNode("/dev/charpanel", "charpanel", FakeBoard.W);
        FakeBoard.node("/dev/togglebank", FakeBoard.R);
        FakeBoard.node("/dev/proximity", FakeBoard.R);
        FakeBoard.deviceNode(Compass.NODE, "magsense", FakeBoard.RW);
    }

    /** A line padded to the LCD's shown columns, so that it covers the last one. */
    static String lcdLine(String s) {
        return String.format("%-" + FakeBoard.CharPanel.SHOWN + "s", s);
    }

    /**
     * The compass on the board as the panel turns it, in degrees. It
     * calibrates once a round and stores the words in /etc, only when /etc
     * is the demo's own; elsewhere it still reads headings, which need a
     * stored calibration.
     */
    static final class Compass {
        static final String NODE = "/dev/magsense_sensor";
        /** What the emulated sensor's calibration yields. */
        static final int[] WORDS = {0x0031, 0xFFD2, 0x0107, 0x03E8, 0x8000};
        private final MagsenseActivity sensor = new MagsenseActivity();
        private final boolean ownEtc = ownEtc();
        private int calibrated = Integer.MIN_VALUE;
        private int heading = Integer.MIN_VALUE;

        /** /etc is the overlay run-demo mounts in a namespace of the demo's own. */
        static boolean ownEtc() {
            try {
                return Files.readAllLines(Path.of("/proc/self/mountinfo")).stream()
                        .anyMatch(l -> l.split(" ")[4].equals("/etc")
                                && l.contains("upperdir=/etc/.private-etc-upper"));
            } catch (IOException | ArrayIndexOutOfBoundsException e) {
                return false;
            }
        }

        void calibrate() {
            FakeBoard.magsenseSetCalibration(NODE, WORDS);
            if (ownEtc)
                calibrated = sensor.MagsenseCal();
        }

        void read() {
            heading = sensor.MagsenseControl();
        }

        String line() {
            if (!ownEtc && heading < 0)
                return String.format("MagsenseControl = %d: no calibration stored, and none is made"
                        + " without a private /etc (run-demo makes one as root)", heading);
            if (calibrated != 0 && calibrated != Integer.MIN_VALUE)
                return String.format("MagsenseCal = %d, MagsenseControl = %d", calibrated, heading);
            if (heading < 0)
                return String.format("MagsenseControl = %d", heading);
            FakeBoard.Magsense m = FakeBoard.magsense(NODE);
            StringBuilder words = new StringBuilder();
            for (int w : m.inUse)
                words.append(String.format(" %04x", w));
            return String.format("%3d\u00b0   words in use%s", heading, words);
        }
    }

    /** The switches as a hand sets them: the panel's, flipped by keys or by the demo. */
    static final class SwitchBank {
        private final Panel panel;

        SwitchBank(Panel panel) {
            this.panel = panel;
        }

        void flip(int sw) {
            panel.flipSwitch(sw);
        }
    }

    /** Keys 1-8 flip the switches, q ends; the terminal is put back on exit. */
    static final class Keys {
        volatile boolean quit;

        static Keys start(SwitchBank bank) {
            String saved;
            try {
                saved = stty("-g").trim();
                stty("-icanon", "-echo", "min", "1");
            } catch (IOException | InterruptedException e) {
                return null;
            }
            Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                try {
                    stty(saved);
                } catch (IOException | InterruptedException e) {
                    // Nothing more to do at exit.
                }
            }));
            Keys keys = new Keys();
            Thread reader = new Thread(() -> {
                try {
                    for (int c; (c = System.in.read()) >= 0;) {
                        if (c >= '1' && c <= '8')
                            bank.flip(c - '1');
                        else if (c == 'q')
                            keys.quit = true;
                    }
                } catch (IOException e) {
                    // Input gone: the switches stay as they are.
                }
            }, "keys");
            reader.setDaemon(true);
            reader.start();
            return keys;
        }

        private static String stty(String... args) throws IOException, InterruptedException {
            String[] cmd = new String[args.length + 1];
            cmd[0] = "stty";
            System.arraycopy(args, 0, cmd, 1, args.length);
            Process p = new ProcessBuilder(cmd).redirectInput(new File("/dev/tty")).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (p.waitFor() != 0)
                throw new IOException("stty failed");
            return out;
        }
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
