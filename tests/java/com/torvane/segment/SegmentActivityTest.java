package com.torvane.segment;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class SegmentActivityTest extends FreshBoard {
    private static final String NODE = "/dev/segment";
    private static final int SYNC_READ_WRITE = 0x1002;
    private final SegmentActivity activity = new SegmentActivity();

    @BeforeEach
    void board() {
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.RW));
    }

    @Test
    void aValueReachesTheDisplayAsItsFourLittleEndianBytes() {
        for (int value : new int[] {258, -1, 0, 0x12345678}) {
            assertEquals(0, activity.SegmentControl(value));
            assertArrayEquals(FakeBoard.le32(value), FakeBoard.shown(NODE), "value " + value);
        }
        assertArrayEquals(new byte[] {2, 1, 0, 0}, FakeBoard.le32(258));
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(12, ev.length);
        assertEquals(SYNC_READ_WRITE, ev[0].flags);
        assertEquals(0, FakeBoard.openCount(NODE));
    }

    @Test
    void aCommandPassesThroughWithArgumentZeroWhateverTheDriverSays() {
        FakeBoard.script(NODE, FakeBoard.IOCTL, -1, 22, null);
        assertEquals(0, activity.SegmentIOControl(-1));
        assertEquals(0, activity.SegmentIOControl(0x5301));
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(6, ev.length);
        assertEquals(FakeBoard.IOCTL, ev[1].op);
        assertEquals(0xFFFF_FFFFL, ev[1].request);
        assertEquals(-1, ev[1].result);
        assertEquals(0x5301, ev[4].request);
        assertEquals(0, ev[4].arg);
        assertEquals(0, FakeBoard.openCount(NODE));
    }
}
