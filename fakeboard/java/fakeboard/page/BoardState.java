package fakeboard.page;

import fakeboard.Panel;
import java.nio.charset.StandardCharsets;
import java.util.Locale;

/**
 * The board as the page draws it (the reply to /state): what the panel
 * holds, and whether the program the board started runs and publishes.
 */
final class BoardState {
    private final Panel panel;
    private volatile Process program;
    private volatile ScenarioView scenario;

    BoardState(Panel panel) {
        this.panel = panel;
    }

    /** The program the board started, from its start on. */
    void programStarted(Process p) {
        program = p;
    }

    /** The scenario running on the board, or null. */
    void scenario(ScenarioView v) {
        scenario = v;
    }

    /** The board as the page draws it. */
    String json() {
        Process p = program;
        Json j = new Json();
        j.field("running", p != null && p.isAlive()).field("program", p == null ? 0 : p.pid());
        String damage = null;
        Panel.Snapshot b = null;
        Panel.Serial s = null;
        Json inputs = null;
        Integer publisher = null;
        int switchesIn = 0, distanceIn = 0, headingIn = 0;
        boolean moving = false, turning = false, live = false;
        try {
            b = panel.snapshot();
            s = panel.serial();
            switchesIn = panel.switchesIn();
            distanceIn = panel.distanceIn();
            moving = panel.moving();
            headingIn = panel.headingIn();
            turning = panel.turning();
            inputs = new Json().field("switches", switchesIn).field("distance", distanceIn)
                    .field("moving", moving).field("heading", headingIn).field("turning", turning);
            damage = panel.damage();
            int owner = panel.owner();
            live = owner > 0 && ProcessHandle.of(owner).map(ProcessHandle::isAlive).orElse(false);
            if (ours(p, owner))
                publisher = owner;
            else if (live)
                damage = "the panel names process " + owner + " as the board's publisher, which is no"
                        + " program of this board";
        } catch (Panel.DamagedException e) {
            damage = e.getMessage();
            b = null;
            s = null;
            inputs = null;
        }
        ScenarioView v = scenario;
        j.field("publisher", publisher).field("damaged", damage).field("inputs", inputs)
                .field("scenario", v == null ? null : v.json());
        if (b != null) {
            int switches = b.switches, distance = b.distance, heading = b.heading;
            if (inputs != null && !live && p != null && !p.isAlive()) {
                // The program has ended and nobody takes the inputs onto the board: a read would give them.
                switches = switchesIn & 0xFF;
                distance = moving || Integer.compareUnsigned(distanceIn, Panel.MAX_DISTANCE) > 0 ? distance
                        : distanceIn;
                heading = turning || Integer.compareUnsigned(headingIn, 359) > 0 ? heading : headingIn;
            }
            j.field("frames", b.frames).field("gpioCon", b.gpioCon).field("gpioDat", b.gpioDat)
                    .field("gpioPud", b.gpioPud).field("ledOpen", b.ledOpen)
                    .field("buzzer", b.buzzer != 0).field("switches", switches)
                    .field("segment", b.segmentLen > 0 ? (Object) b.segment : null)
                    .field("digits", b.digitsLen > 0 ? (Object) b.digits : null)
                    .field("dots", new String(b.dots, StandardCharsets.UTF_8))
                    .field("distance", distance).field("heading", heading)
                    .field("calibrated", b.calibrated).field("applied", b.applied);
            StringBuilder words = new StringBuilder();
            for (int w : b.inUse)
                words.append(String.format(Locale.ROOT, "%04x ", w));
            j.field("words", words.toString().trim());
            j.field("lcd", new Json().field("line1", lcdLine(b.lcd[0])).field("line2", lcdLine(b.lcd[1]))
                    .field("cursor", b.cursor).field("display", b.display)
                    .field("cursorOn", b.cursorOn).field("blink", b.blink));
        }
        if (s != null)
            j.field("serial", new Json().field("app", s.appEnd()).field("far", s.farEnd())
                    .field("farPresent", s.farPresent()).field("sent", printable(s.sent()))
                    .field("got", printable(s.got())));
        return j.toString();
    }

    /** The board part's publication counter (Panel.Snapshot.seq), 0 when none or the panel cannot be read. */
    int frames() {
        try {
            Panel.Snapshot b = panel.snapshot();
            return b == null ? 0 : b.seq;
        } catch (Panel.DamagedException e) {
            return 0;
        }
    }

    /** Whether a live program of this board publishes it. */
    boolean published() {
        try {
            int owner = panel.owner();
            return ours(program, owner) && ProcessHandle.of(owner).map(ProcessHandle::isAlive).orElse(false);
        } catch (Panel.DamagedException e) {
            return false;
        }
    }

    /** Whether owner is the program or one it started. */
    private static boolean ours(Process p, int owner) {
        return owner > 0 && p != null && (owner == p.pid() || p.descendants().anyMatch(d -> d.pid() == owner));
    }

    /** The 16 shown columns, a character per byte, unprintable ones as a dot. */
    private static String lcdLine(byte[] cells) {
        StringBuilder s = new StringBuilder();
        for (int c = 0; c < 16; c++) {
            int v = cells[c] & 0xFF;
            s.append(v >= 0x20 && v < 0x7F ? (char) v : '\u00b7');
        }
        return s.toString();
    }

    /** Line ends spelled out (and broken after), other unprintable bytes as a dot. */
    private static String printable(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < bytes.length; i++) {
            int v = bytes[i] & 0xFF;
            boolean lf = i + 1 < bytes.length && bytes[i + 1] == '\n';
            if (v == '\n')
                s.append("\\n\n");
            else if (v == '\r')
                s.append(lf ? "\\r" : "\\r\n");
            else
                s.append(v >= 0x20 && v < 0x7F ? (char) v : '\u00b7');
        }
        return s.toString();
    }
}
