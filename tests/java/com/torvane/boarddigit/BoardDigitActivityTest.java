package com.torvane.boarddigit;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class BoardDigitActivityTest extends FreshBoard {
    private static final String NODE = "/dev/boarddigit";
    private final BoardDigitActivity activity = new BoardDigitActivity();

    @BeforeEach
    void board() {
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.RW));
    }

    @Test
    void aValueReachesTheDisplayAsItsFourLittleEndianBytes() {
        for (int value : new int[] {258, -1, 0, Integer.MIN_VALUE}) {
            assertEquals(0, activity.SegmentControl(value));
            assertArrayEquals(FakeBoard.le32(value), FakeBoard.shown(NODE), "value " + value);
        }
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(12, ev.length);
        assertEquals(0x1002, ev[0].flags);
        assertEquals(0, FakeBoard.openCount(NODE));
    }

    @Test
    void aRefusedWriteStillGivesZero() {
        FakeBoard.script(NODE, FakeBoard.WRITE, -1, 5, null);
        assertEquals(0, activity.SegmentControl(7));
        assertEquals(0, FakeBoard.openCount(NODE));
    }
}
