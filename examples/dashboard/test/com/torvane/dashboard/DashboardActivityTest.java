package com.torvane.dashboard;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import fakeboard.junit.BoardExtension;
import fakeboard.testing.Board;
import fakeboard.testing.CallMatch;
import fakeboard.testing.Output;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/** The example app on the virtual board: each test starts it on a board with its inputs reset. */
@ExtendWith(BoardExtension.class)
class DashboardActivityTest {
    private DashboardActivity app;

    @BeforeEach
    void start() {
        app = new DashboardActivity(System.getenv("BOARD_SERIAL"));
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
        assumeTrue(app.hasCompass(), "no calibration stored: the compass is calibrated only in an /etc"
                + " of the board's own (run-board as root)");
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
