package fakeboard.scenario;

import java.util.regex.Pattern;

/**
 * One step of a scenario, as its file wrote it.
 *
 * @param line    the step's line in its file, from 1
 * @param keyword the step as written: wait-leds, set-switches, delay...
 * @param name    the input or output it names, or null
 * @param value   what it sets or expects (Integer, Boolean, String), or null
 * @param pattern what a text must match instead of a value, or null
 * @param call    the call a wait-call or expect-no-refused-call looks for
 * @param ns      a delay's length or a wait's timeout
 * @param shown   the step's argument as its line shows it
 */
public record Step(int line, String keyword, Kind kind, String name, Object value, Pattern pattern,
        CallMatch call, long ns, String shown) {

    public enum Kind {
        DELAY, SET, WRITE_SERIAL, WAIT_SERIAL, EXPECT, WAIT, WAIT_CALL, EXPECT_NO_REFUSED_CALL, WAIT_EXIT
    }

    /** A decoded call: its node, operation, a pattern on its text, refused or not (null: any). */
    public record CallMatch(String node, String op, Pattern text, Boolean refused) {}

    /** The step and its argument, as one line of the run shows it. */
    public String title() {
        return shown.isEmpty() ? keyword : keyword + " " + shown;
    }
}
