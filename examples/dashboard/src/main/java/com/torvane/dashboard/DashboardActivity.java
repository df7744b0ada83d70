package com.torvane.dashboard;

import static java.nio.charset.StandardCharsets.UTF_8;

import com.SerialLine.SerialLine;
import com.torvane.boarddigit.BoardDigitActivity;
import com.torvane.buzzer.BuzzerActivity;
import com.torvane.charpanel.CharPanelActivity;
import com.torvane.corelamp.CoreLampActivity;
import com.torvane.magsense.MagsenseActivity;
import com.torvane.proximity.ProximityActivity;
import com.torvane.segment.SegmentActivity;
import com.torvane.togglebank.ToggleBankActivity;

/**
 * An example app for the board, shaped like an activity: created, resumed
 * (its loop runs on a thread of its own), paused and destroyed. While it
 * runs, each DIP switch lights its LED and the digit display shows the
 * switches; the segment display shows the obstacle's distance and the
 * buzzer sounds while it is nearer than NEAR_CM; the LCD shows the heading
 * (once the compass has a stored calibration) and the distance; on the
 * serial line it answers "ping" with "pong" and anything else with "?".
 */
public class DashboardActivity {
    public static final int NEAR_CM = 20;
    private static final int TICK_MS = 20;
    /** The compass takes 100 ms a reading: one every few ticks. */
    private static final int COMPASS_TICKS = 5;

    private final CoreLampActivity leds = new CoreLampActivity();
    private final ToggleBankActivity switches = new ToggleBankActivity();
    private final BoardDigitActivity digits = new BoardDigitActivity();
    private final SegmentActivity segment = new SegmentActivity();
    private final BuzzerActivity buzzer = new BuzzerActivity();
    private final ProximityActivity proximity = new ProximityActivity();
    private final MagsenseActivity compass = new MagsenseActivity();
    private final CharPanelActivity lcd = new CharPanelActivity();
    private final SerialLine serial = new SerialLine();
    private final int port;
    private final StringBuilder incoming = new StringBuilder();
    private volatile boolean running;
    private Thread loop;

    /**
     * serialDevice: the serial port's device (null for none); calibrate:
     * whether to calibrate the compass first, which stores its words in
     * /etc for every later heading.
     */
    public DashboardActivity(String serialDevice, boolean calibrate) {
        switches.Open();
        port = serialDevice == null ? -1 : serial.open(serialDevice, "115200", 0, 0);
        if (calibrate)
            compass.MagsenseCal();
    }

    /** The app as a program of its own, as a scenario runs it: until it is ended. */
    public static void main(String[] args) throws InterruptedException {
        DashboardActivity app = new DashboardActivity(System.getenv("BOARD_SERIAL"), false);
        app.onResume();
        app.loop.join();
    }

    public void onResume() {
        running = true;
        loop = new Thread(this::run, "dashboard");
        loop.start();
    }

    public void onPause() throws InterruptedException {
        running = false;
        loop.join();
    }

    public void onDestroy() {
        switches.Close();
        if (port >= 0)
            serial.close(port);
    }

    private void run() {
        int shownSwitches = -1, shownDistance = -1, heading = -1;
        String shownLcd = null;
        boolean beeping = false;
        for (int tick = 0; running; tick++) {
            int bits = switches.GetValue();
            if (bits != shownSwitches) {
                // The LED module mirrors the byte: bit 7 lights pin 0.
                leds.LEDControl(Integer.reverse(bits) >>> 24);
                digits.SegmentControl(bits);
                shownSwitches = bits;
            }
            int cm = proximity.getProximityValue();
            if (cm != shownDistance) {
                segment.SegmentControl(cm);
                shownDistance = cm;
            }
            if ((cm < NEAR_CM) != beeping) {
                beeping = cm < NEAR_CM;
                buzzer.BuzzerControl(beeping ? 1 : 0);
            }
            // Negative while no calibration is stored.
            if (tick % COMPASS_TICKS == 0)
                heading = compass.MagsenseControl();
            String line1 = heading >= 0 ? "Heading " + heading : "No compass";
            String text = pad(line1) + pad("Obstacle " + cm + " cm");
            if (!text.equals(shownLcd)) {
                lcd.CharPanelOut(text.substring(0, 16), text.substring(16));
                shownLcd = text;
            }
            answer();
            try {
                Thread.sleep(TICK_MS);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    /** Each line that came in (the line turns CR into LF) gets its answer. */
    private void answer() {
        if (port < 0)
            return;
        while (serial.isInput(port) == 1)
            incoming.append(serial.read(port, 2999));
        for (int nl; (nl = incoming.indexOf("\n")) >= 0; incoming.delete(0, nl + 1)) {
            String reply = incoming.substring(0, nl).trim().equals("ping") ? "pong\r\n" : "?\r\n";
            serial.write(port, reply, reply.getBytes(UTF_8).length);
        }
    }

    private static String pad(String s) {
        return String.format("%-16.16s", s);
    }
}
