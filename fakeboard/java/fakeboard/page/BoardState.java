package fakeboard.page;

import fakeboard.Panel;
import fakeboard.testing.Input;
import fakeboard.testing.Output;
import fakeboard.testing.Shown;
import java.util.Map;

/**
 * The board as the page draws it (the reply to /state, and each state
 * the page's events push): what the panel holds, and whether the program
 * the board started runs and publishes.
 */
final class BoardState {
    private final Panel panel;
    private volatile Process program;
    private volatile ScenarioView scenario;
    private volatile Runnable changed = () -> {};

    BoardState(Panel panel) {
        this.panel = panel;
    }

    /** From now on r is told when the program starts or ends, or the scenario moves on; it must not wait. */
    void onChange(Runnable r) {
        changed = r;
        ScenarioView v = scenario;
        if (v != null)
            v.onChange(r);
    }

    /** The program the board started, from its start on. */
    void programStarted(Process p) {
        program = p;
        changed.run();
        p.onExit().thenRun(() -> changed.run());
    }

    /** The scenario running on the board, or null. */
    void scenario(ScenarioView v) {
        scenario = v;
        if (v != null)
            v.onChange(changed);
        changed.run();
    }

    /** A page has been given the state: it has seen how far the scenario went. */
    void looked() {
        ScenarioView v = scenario;
        if (v != null)
            v.looked();
    }

    /** The board as the page draws it, with the newest frame the board published. */
    String json() {
        return json(null);
    }

    /** The board as the page draws it, with frame b (null: the newest). */
    String json(Panel.Snapshot frame) {
        Process p = program;
        Json j = new Json();
        j.field("running", p != null && p.isAlive()).field("program", p == null ? 0 : p.pid());
        String damage = null;
        Panel.Snapshot b = null;
        Panel.Serial s = null;
        Json inputs = null;
        Map<Input, Integer> held = null;
        Integer publisher = null;
        boolean live = false;
        try {
            b = frame != null ? frame : panel.snapshot();
            s = panel.serial();
            held = Input.heldOn(panel);
            inputs = new Json();
            for (Input in : Input.HELD)
                inputs.field(in.label(), in.max() == 1 ? (Object) (held.get(in) != 0) : held.get(in));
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
            Shown o = Shown.of(b);
            int switches = o.switches(), distance = o.distance(), heading = o.heading();
            if (held != null && !live && p != null && !p.isAlive()) {
                // The program has ended and nobody takes the inputs onto the board: a read would give them.
                switches = held.get(Input.SWITCHES) & Input.SWITCHES.max();
                distance = boardTakes(held, Input.DISTANCE, Input.MOVING, distance);
                heading = boardTakes(held, Input.HEADING, Input.TURNING, heading);
            }
            j.field("frame", o.frame()).field("frames", b.frames).field("gpioCon", b.gpioCon)
                    .field("gpioDat", o.leds()).field("gpioPud", b.gpioPud).field("ledOpen", b.ledOpen)
                    .field("buzzer", o.buzzer()).field("switches", switches)
                    .field("segment", o.segment()).field("digits", o.digits()).field("dots", o.dots())
                    .field("distance", distance).field("heading", heading)
                    .field("calibrated", b.calibrated).field("applied", b.applied);
            j.field("words", o.words());
            // The page draws each of the 16 columns: trailing blanks kept.
            j.field("lcd", new Json().field("line1", Output.lcdColumns(b.lcd[0]))
                    .field("line2", Output.lcdColumns(b.lcd[1])).field("cursor", o.lcdCursor())
                    .field("display", o.lcdDisplay()).field("cursorOn", o.lcdCursorOn())
                    .field("blink", o.lcdBlink()));
        }
        if (s != null)
            j.field("serial", new Json().field("app", s.appEnd()).field("far", s.farEnd())
                    .field("farPresent", s.farPresent()).field("sent", printable(s.sent()))
                    .field("got", printable(s.got())));
        return j.toString();
    }

    /** Whether the board's newest frame took the inputs at count or later. */
    boolean taken(int count) {
        try {
            Panel.Snapshot b = panel.snapshot();
            return b != null && b.inputsTaken - count >= 0;
        } catch (Panel.DamagedException e) {
            return false;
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

    /** The last answer of ours() for a process other than the program, and when it was found. */
    private long oursPid, oursAt;
    private boolean oursWas;

    /**
     * Whether owner is the program or one it started. A look through the
     * program's descendants reads every process's entry in /proc: its answer
     * holds for a second, as each frame's state asks it again.
     */
    private boolean ours(Process p, int owner) {
        if (owner <= 0 || p == null)
            return false;
        if (owner == p.pid())
            return true;
        long now = System.nanoTime();
        synchronized (this) {
            if (owner == oursPid && now - oursAt < 1_000_000_000L)
                return oursWas;
        }
        boolean is = p.descendants().anyMatch(d -> d.pid() == owner);
        synchronized (this) {
            oursPid = owner;
            oursAt = now;
            oursWas = is;
        }
        return is;
    }

    /** What the board takes of a held input: the value, unless the drift (or turning) holds it or it is out of range. */
    private static int boardTakes(Map<Input, Integer> held, Input in, Input drift, int shown) {
        int v = held.get(in);
        return held.get(drift) != 0 || Integer.compareUnsigned(v, in.max()) > 0 ? shown : v;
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
                s.append(Output.shownAs(v));
        }
        return s.toString();
    }
}
