package com.torvane.dashboard;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import fakeboard.junit.BoardExtension;
import fakeboard.testing.Board;
import fakeboard.testing.CallMatch;
import fakeboard.testing.Output;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/** The example app on the virtual board: each test starts it on a board with its inputs reset. */
@ExtendWith(BoardExtension.class)
class DashboardActivityTest {
    /** The calibration file's path is fixed: the app calibrates only in an /etc of the board's own. */
    private static final boolean OWN_ETC = ownEtc();
    private DashboardActivity app;

    /** /etc is the overlay run-board mounts, as root, in a namespace of the board's own. */
    private static boolean ownEtc() {
        try {
            return Files.readAllLines(Path.of("/proc/self/mountinfo")).stream()
                    .anyMatch(l -> l.split(" ")[4].equals("/etc") && l.contains("upperdir=/etc/.private-etc-upper"));
        } catch (IOException | ArrayIndexOutOfBoundsException e) {
            return false;
        }
    }

    @BeforeEach
    void start() {
        app = new DashboardActivity(System.getenv("BOARD_SERIAL"), OWN_ETC);
        app.onResume();
    }

    @AfterEach
    void stop() throws InterruptedException {
        app.onPause();
        app.onDestroy();
    }

    @Test
    void eachSwitchLightsItsLed(Board board) {
        board.flipSwitch(3);
        board.waitFor(Output.LEDS, 0x08);
        board.waitFor(Output.DIGITS, 0x08);
        board.flipSwitch(0);
        board.waitFor(Output.LIT, "0 3");
    }

    @Test
    void answersPingWithPong(Board board) {
        board.writeSerialLine("ping");
        board.waitSerial("pong\r\n");
        board.writeSerialLine("pong");
        board.waitSerial("?\r\n");
    }

    @Test
    void beepsWhileAnObstacleIsNear(Board board) {
        board.setDistance(10);
        board.waitFor(Output.BUZZER, true);
        board.waitFor(Output.SEGMENT, 10);
        board.waitFor(Output.LCD_LINE2, "Obstacle 10 cm");
        board.setDistance(150);
        board.waitFor(Output.BUZZER, false);
    }

    @Test
    void showsTheHeadingOnTheLcd(Board board) {
        assumeTrue(OWN_ETC, "the compass is calibrated only in an /etc of the board's own (run-board as root)");
        board.setHeading(90);
        board.waitFor(Output.LCD_LINE1, "Heading 90");
        board.expect(Output.WORDS, "0031 ffd2 0107 03e8 8000");
    }

    @Test
    void drivesTheBoardWithoutARefusedCall(Board board) {
        board.setSwitches(0xFF);
        board.waitCall(CallMatch.on("/dev/corelamp").op("write").text("pins 0 1 2 3 4 5 6 7 lit"));
        board.expectNoRefusedCall();
    }
}
