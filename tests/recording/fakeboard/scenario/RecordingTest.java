package fakeboard.scenario;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;

import fakeboard.testing.Input;
import fakeboard.testing.Output;
import fakeboard.testing.Shown;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * What a recording writes of a timeline of inputs and looks, read back by
 * the scenario loader: the inputs, the waits and the expectations that
 * replay, nothing on what changes by itself, no wait on a value the board
 * only passed through or on what did not change, and every text as it was.
 */
class RecordingTest {
    private static final long MS = 1_000_000L;

    @TempDir
    Path dir;

    /** A program's run as the recorder sees it: time in ms from the program's start. */
    private static final class Run {
        final Recording r;
        final EnumMap<Output, Object> board = new EnumMap<>(Output.class);
        private long frame;

        Run() {
            this(Map.of(Input.SWITCHES, 0x05, Input.DISTANCE, 60, Input.MOVING, 1, Input.HEADING, 0,
                    Input.TURNING, 1));
        }

        Run(Map<Input, Integer> inputs) {
            r = new Recording(0, new EnumMap<>(inputs));
            board.put(Output.LEDS, 0);
            board.put(Output.LIT, "none");
            board.put(Output.BUZZER, false);
            board.put(Output.SWITCHES, inputs.get(Input.SWITCHES));
            board.put(Output.SEGMENT, null);
            board.put(Output.DIGITS, null);
            board.put(Output.DOTS, "");
            board.put(Output.DISTANCE, inputs.get(Input.DISTANCE));
            board.put(Output.LCD_LINE1, "");
            board.put(Output.LCD_LINE2, "");
            board.put(Output.LCD_CURSOR, 0);
            board.put(Output.LCD_DISPLAY, false);
            board.put(Output.LCD_CURSOR_ON, false);
            board.put(Output.LCD_BLINK, false);
            board.put(Output.HEADING, inputs.get(Input.HEADING));
            board.put(Output.WORDS, "0000 0000 0000 0000 0000");
            look(10);
        }

        Run show(long ms, Output o, Object v) {
            board.put(o, v);
            return look(ms);
        }

        Run look(long ms) {
            r.shown(ms * MS, new Shown(++frame, ms * MS, board));
            return this;
        }

        Run input(long ms, Input in, int v) {
            r.input(ms * MS, in, v);
            return this;
        }
    }

    /** The steps of the recorded file as the loader reads them, one title each. */
    private List<String> steps(Run run, long stopMs) throws Exception {
        run.r.stop(stopMs * MS);
        return load(run.r.scenario("run-board", List.of("--", "test-program"))).steps().stream().map(Step::title).toList();
    }

    /** The steps but the expectations: the inputs, the waits for what they changed and the pauses. */
    private List<String> changes(Run run, long stopMs) throws Exception {
        return steps(run, stopMs).stream().filter(t -> !t.startsWith("expect-")).toList();
    }

    private Scenario load(String yaml) throws IOException, NotAScenario {
        Path f = dir.resolve("recorded.yaml");
        Files.writeString(f, yaml);
        return ScenarioFile.load(f.toString());
    }

    @Test
    void eachInputThenTheOutputsItChangedThenThePauseBeforeTheNext() throws Exception {
        Run run = new Run()
                // The program's start: the board as it left it, then the program's first outputs.
                .show(600, Output.LEDS, 0xF0).show(601, Output.DOTS, "Hello, \"board\" \\ Grüße")
                .show(602, Output.DIGITS, 5)
                // A switch flipped: the board takes it, the program shows it 40 ms later.
                .input(2000, Input.SWITCH, 1).show(2004, Output.SWITCHES, 0x07).show(2040, Output.DIGITS, 7)
                // A slow answer, 400 ms after the input: its timeout is five times that.
                .input(3000, Input.SWITCHES, 0x0F).show(3004, Output.SWITCHES, 0x0F)
                .show(3400, Output.DIGITS, 15)
                // The obstacle held: its distance stops drifting, and is waited for.
                .input(4000, Input.DISTANCE, 30).show(4004, Output.DISTANCE, 30);
        assertEquals(List.of(
                "wait-leds 0xF0 within 20s",
                "wait-dots \"Hello, \\\"board\\\" \\\\ Grüße\" within 20s",
                "wait-digits 5 within 20s",
                "delay 1.398s",
                "set-switches 0x07",
                "wait-switches 0x07 within 1s",
                "wait-digits 7 within 1s",
                "delay 960ms",
                "set-switches 0x0F",
                "wait-switches 0x0F within 1s",
                "wait-digits 15 within 2s",
                "delay 600ms",
                "set-distance 30",
                "wait-distance 30 within 1s",
                // Before the last expectations, a pause as long as the person's, up to a second.
                "delay 996ms"), changes(run, 5000));
    }

    @Test
    void afterThePauseTheWholeBoardIsExpectedAsItWasThen() throws Exception {
        Run run = new Run(Map.of(Input.SWITCHES, 0x05, Input.DISTANCE, 60, Input.MOVING, 0, Input.HEADING, 0,
                Input.TURNING, 0)).show(600, Output.LEDS, 0xF0)
                .input(2000, Input.SWITCH, 1).show(2004, Output.SWITCHES, 0x07).show(2040, Output.DIGITS, 7);
        assertEquals(List.of(
                "wait-leds 0xF0 within 20s",
                "delay 1.4s",
                "expect-leds 0xF0",
                "expect-buzzer false",
                "expect-switches 0x05",
                "expect-segment none",
                "expect-digits none",
                "expect-dots \"\"",
                "expect-distance 60",
                "expect-lcd-line1 \"\"",
                "expect-lcd-line2 \"\"",
                "expect-lcd-cursor 0",
                "expect-lcd-display false",
                "expect-lcd-cursor-on false",
                "expect-lcd-blink false",
                "expect-heading 0",
                "expect-words \"0000 0000 0000 0000 0000\"",
                "set-switches 0x07",
                "wait-switches 0x07 within 1s",
                "wait-digits 7 within 1s",
                "delay 960ms",
                "expect-leds 0xF0",
                "expect-buzzer false",
                "expect-switches 0x07",
                "expect-segment none",
                "expect-digits 7",
                "expect-dots \"\"",
                "expect-distance 60",
                "expect-lcd-line1 \"\"",
                "expect-lcd-line2 \"\"",
                "expect-lcd-cursor 0",
                "expect-lcd-display false",
                "expect-lcd-cursor-on false",
                "expect-lcd-blink false",
                "expect-heading 0",
                "expect-words \"0000 0000 0000 0000 0000\""), steps(run, 3000));
    }

    @Test
    void theInputsTheBoardStartedWithComeFirstInTheOrderThatKeepsTheDrift() throws Exception {
        Run run = new Run(Map.of(Input.SWITCHES, 0xA0, Input.DISTANCE, 60, Input.MOVING, 1, Input.HEADING, 90,
                Input.TURNING, 0)).show(500, Output.LEDS, 1);
        run.r.stop(1000 * MS);
        Scenario s = load(run.r.scenario("run-board", List.of("--", "test-program")));
        assertEquals(List.of("set-switches 0xA0", "set-distance 60", "set-moving true", "set-heading 90",
                "set-turning false"), s.inputs().stream().map(Step::title).toList());
    }

    @Test
    void whatChangesByItselfIsNotWaitedFor() throws Exception {
        Run run = new Run();
        // The obstacle drifts; the program shows its distance and a clock on the LCD.
        for (long t = 100; t < 3000; t += 60)
            run.show(t, Output.DISTANCE, 60 + (int) (t / 60) % 30).show(t + 1, Output.LCD_LINE2, "cm " + t / 60);
        for (long t = 0; t < 6; t++)
            run.show(500 + 1000 * t, Output.LCD_LINE1, "12:00:0" + t);
        // Inputs close together: each stretch between them sees one tick of the clock at most.
        run.input(3000, Input.SWITCH, 0).show(3004, Output.SWITCHES, 0x04).show(3300, Output.LEDS, 1)
                .input(3600, Input.SWITCH, 0).show(3604, Output.SWITCHES, 0x05).show(3700, Output.LEDS, 0);
        assertEquals(List.of("delay 3s", "set-switches 0x04", "wait-switches 0x04 within 1s",
                "wait-leds 0x01 within 1.5s", "delay 300ms", "set-switches 0x05", "wait-switches 0x05 within 1s",
                "wait-leds 0x00 within 1s", "delay 1s"), changes(run, 6000));
        List<String> expected = steps(run, 6000).stream().filter(t -> t.startsWith("expect-")).toList();
        assertTrue(expected.contains("expect-buzzer false"), expected.toString());
        for (String o : List.of("distance", "heading", "lcd-line1", "lcd-line2"))
            assertFalse(expected.stream().anyMatch(t -> t.startsWith("expect-" + o + " ")), expected.toString());
    }

    @Test
    void aClockSeenWithNothingDriftingAndTheDriftItselfAreNeverWaitedFor() throws Exception {
        Run run = new Run(Map.of(Input.SWITCHES, 0x05, Input.DISTANCE, 60, Input.MOVING, 0, Input.HEADING, 0,
                Input.TURNING, 0));
        for (long t = 0; t < 3; t++)
            run.show(500 + 1000 * t, Output.LCD_LINE1, "12:00:0" + t);
        // Let drift: the obstacle moves once and the clock ticks once before the next input.
        run.input(3000, Input.MOVING, 1).show(3060, Output.DISTANCE, 61).show(3100, Output.LCD_LINE1, "12:00:03")
                .input(3400, Input.SWITCHES, 0x06).show(3404, Output.SWITCHES, 0x06);
        assertEquals(List.of("delay 3s", "set-moving true", "delay 400ms", "set-switches 0x06",
                "wait-switches 0x06 within 1s", "delay 196ms"), changes(run, 3600));
        List<String> steps = steps(run, 3600);
        assertFalse(steps.stream().anyMatch(t -> t.startsWith("expect-lcd-line1 ")), steps.toString());
        // The obstacle is expected where it was held, and not once it drifts.
        assertEquals(1, steps.stream().filter(t -> t.startsWith("expect-distance ")).count(), steps.toString());
        assertTrue(steps.indexOf("expect-distance 60") < steps.indexOf("set-moving true"), steps.toString());
    }

    @Test
    void anOutputThatChangedWithTheDriftIsWaitedForOnceTheDriftIsHeld() throws Exception {
        Run run = new Run();
        // The board turns; the program shows the heading on the LCD.
        for (long t = 100; t < 2000; t += 100)
            run.show(t, Output.HEADING, (int) (t / 100)).show(t + 2, Output.LCD_LINE1, "Heading " + t / 100);
        run.input(2000, Input.HEADING, 90).show(2004, Output.HEADING, 90).show(2150, Output.LCD_LINE1, "Heading 90");
        List<String> steps = steps(run, 3000);
        assertTrue(steps.contains("wait-heading 90 within 1s"), steps.toString());
        assertTrue(steps.contains("wait-lcd-line1 \"Heading 90\" within 1s"), steps.toString());
        assertFalse(steps.stream().anyMatch(t -> t.startsWith("wait-lcd-line1 \"Heading 1")), steps.toString());
    }

    @Test
    void aValueOnlyPassedThroughOrLeftAsItWasIsNotWaitedForButExpectedOnceItHeld() throws Exception {
        Run run = new Run()
                .show(500, Output.DIGITS, 1)
                // Shown 50 ms before the next input: it may have been on its way to another.
                .input(1000, Input.SWITCHES, 1).show(1004, Output.SWITCHES, 1).show(1450, Output.DIGITS, 9)
                // The buzzer sounds and stops again: nothing to wait for.
                .input(1500, Input.SWITCHES, 2).show(1504, Output.SWITCHES, 2).show(1520, Output.BUZZER, true)
                .show(1700, Output.BUZZER, false);
        List<String> steps = steps(run, 2500);
        assertFalse(steps.stream().anyMatch(t -> t.startsWith("wait-digits 9") || t.startsWith("wait-buzzer")),
                steps.toString());
        assertTrue(steps.contains("wait-digits 1 within 20s"), steps.toString());
        // Not expected where it was still new; held through the next pause, it is.
        int first = steps.indexOf("set-switches 0x01"), second = steps.indexOf("set-switches 0x02");
        assertFalse(steps.subList(first, second).stream().anyMatch(t -> t.startsWith("expect-digits")),
                steps.toString());
        assertEquals(List.of("expect-buzzer false", "expect-digits 9"), steps.subList(second, steps.size()).stream()
                .filter(t -> t.startsWith("expect-buzzer") || t.startsWith("expect-digits")).toList());
    }

    @Test
    void aProgramThatEndedByItselfIsWaitedForToEndThenWhatItShowedLastIsExpected() throws Exception {
        Run run = new Run().show(500, Output.LEDS, 3).input(1000, Input.SWITCHES, 0).show(1004, Output.SWITCHES, 0);
        run.r.exited(1500 * MS, 3);
        List<String> steps = load(run.r.scenario("run-board", List.of("--", "test-program"))).steps().stream().map(Step::title).toList();
        int exit = steps.indexOf("wait-exit status 3 within 2.5s");
        assertEquals("wait-switches 0x00 within 1s", steps.get(exit - 1), steps.toString());
        List<String> after = steps.subList(exit + 1, steps.size());
        assertTrue(after.contains("expect-leds 0x03"), steps.toString());
        assertTrue(after.stream().allMatch(t -> t.startsWith("expect-")), steps.toString());
    }

    @Test
    void aRunWhereTheBoardShowedNothingStillMakesAScenario() throws Exception {
        Recording r = new Recording(0, Map.of(Input.SWITCHES, 0x05, Input.DISTANCE, 60, Input.MOVING, 1,
                Input.HEADING, 0, Input.TURNING, 1));
        r.stop(2000 * MS);
        assertEquals(List.of("delay 2s"),
                load(r.scenario("run-board", List.of("--", "test-program"))).steps().stream().map(Step::title).toList());
    }

    /** Text of each kind YAML (or a shell) treats specially. */
    static Stream<Arguments> texts() {
        return Stream.of(
                arguments("line breaks", "a\nb\rc\r\nd"),
                arguments("a tab and other controls", "\t\u0001\u001b]0;title\u0007\u007f"),
                arguments("C1 controls, NEL among them", "\u0080\u0085\u009f"),
                arguments("Unicode's line and paragraph separators", "\u2028\u2029"),
                arguments("a byte order mark", "\ufeffBOM"),
                arguments("non-characters", "\ufffe\uffff"),
                arguments("beyond the BMP", "\ud83d\ude00"),
                arguments("quotes and escapes", "\"'\\ \\n \\x41 $'x' `y` $(z)"),
                arguments("YAML's indicators", "- ? : # & * ! | > % @ , [ ] { } a: b #c"),
                arguments("blanks at the ends", "  spaced  "),
                arguments("other scripts", "Grüße, 世界, ½°"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("texts")
    void eachTextLoadsAsItWasShownAndTheReplaysCommandGivesItsWordsBack(String what, String text) throws Exception {
        Recording r = new Run().show(500, Output.DOTS, text).r;
        r.stop(1000 * MS);
        List<String> words = List.of("--scenario", "rec " + text + ".yaml", "--", "program", text);
        String yaml = r.scenario("run-board", words);
        Scenario s = load(yaml);
        for (String step : List.of("wait-dots", "expect-dots"))
            assertEquals(text, s.steps().stream().filter(t -> t.keyword().equals(step)).findFirst().orElseThrow()
                    .value(), step);
        // The command is the first comment's third line, and one line.
        String[] lines = yaml.split("\n");
        assertTrue(lines[3].startsWith("#   run-board ") && lines[4].equals("inputs:"), yaml);
        Path script = dir.resolve("replay.sh");
        Files.writeString(script, "set -- " + lines[3].substring("#   run-board ".length())
                + "\nprintf '%s\\0' \"$@\"\n");
        Process bash = new ProcessBuilder("bash", script.toString()).redirectErrorStream(true).start();
        byte[] out = bash.getInputStream().readAllBytes();
        assertEquals(0, bash.waitFor());
        assertEquals(words, Arrays.asList(new String(out, StandardCharsets.UTF_8).split("\0")));
    }
}
