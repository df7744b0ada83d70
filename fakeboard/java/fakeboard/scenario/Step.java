package fakeboard.scenario;

import fakeboard.testing.CallMatch;
import fakeboard.testing.Input;
import fakeboard.testing.Output;
import java.util.regex.Pattern;

/**
 * One step of a scenario, as its file wrote it.
 *
 * @param line    the step's line in its file, from 1
 * @param keyword the step as written: wait-leds, set-switches, delay...
 * @param input   the input a set- step sets, or null
 * @param output  the output an expect- or wait- step looks at, or null
 * @param value   what it sets (an Integer) or expects (as the output's values are), or null
 * @param pattern what the output's text must match instead of a value, or null
 * @param call    the call a wait-call looks for, or null
 * @param ns      a delay's length or a wait's timeout
 * @param shown   the step's argument as its line shows it
 */
public record Step(int line, String keyword, Kind kind, Input input, Output output, Object value,
        Pattern pattern, CallMatch call, long ns, String shown) {

    public enum Kind {
        DELAY, SET, WRITE_SERIAL, EXPECT, WAIT, WAIT_CALL, EXPECT_NO_REFUSED_CALL, WAIT_EXIT
    }

    /** The step and its argument, as one line of the run shows it. */
    public String title() {
        return shown.isEmpty() ? keyword : keyword + " " + shown;
    }

    /** Whether the step acts on the serial line's far end. */
    boolean serial() {
        return kind == Kind.WRITE_SERIAL || output == Output.SERIAL;
    }
}
