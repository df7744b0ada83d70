package com.torvane.buzzer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class BuzzerActivityTest extends FreshBoard {
    private static final String NODE = "/dev/buzzer";
    private final BuzzerActivity activity = new BuzzerActivity();

    @BeforeEach
    void board() {
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.RW));
    }

    @Test
    void theLowByteReachesTheBuzzerThroughAWriteOnlyOpen() {
        int[][] cases = {{1, 0x01}, {0, 0x00}, {0x101, 0x01}, {-1, 0xFF}};
        for (int[] c : cases) {
            FakeBoard.reset();
            FakeBoard.node(NODE, FakeBoard.RW);
            assertEquals(0, activity.BuzzerControl(c[0]));
            assertArrayEquals(new byte[] {(byte) c[1]}, FakeBoard.shown(NODE), "value " + c[0]);
            FakeBoard.Event[] ev = FakeBoard.events(NODE);
            assertEquals(3, ev.length);
            assertEquals(1, ev[0].flags);
            assertEquals(FakeBoard.CLOSE, ev[2].op);
        }
        assertEquals(0, FakeBoard.openCount(NODE));
    }

    @Test
    void aRefusedWriteGivesMinusOneAndAFailedOpenItsErrno() {
        FakeBoard.script(NODE, FakeBoard.WRITE, -1, 5, null);
        assertEquals(-1, activity.BuzzerControl(1));
        assertEquals(0, FakeBoard.openCount(NODE));
        FakeBoard.reset();
        assertEquals(-2, activity.BuzzerControl(1));
        FakeBoard.node(NODE, 0);
        assertEquals(-13, activity.BuzzerControl(1));
    }
}
