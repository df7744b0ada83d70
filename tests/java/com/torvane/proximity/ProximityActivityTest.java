package com.torvane.proximity;

import static org.junit.jupiter.api.Assertions.assertEquals;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class ProximityActivityTest extends FreshBoard {
    private static final String NODE = "/dev/proximity";
    private final ProximityActivity activity = new ProximityActivity();

    @BeforeEach
    void board() {
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.R));
    }

    private static void samples(int... values) {
        for (int v : values)
            assertEquals(0, FakeBoard.script(NODE, FakeBoard.READ, 0, 0, FakeBoard.le32(v)));
    }

    @Test
    void theMeanOfTheMiddleThreeOfElevenSamples() {
        samples(10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        assertEquals(5, activity.getProximityValue());
        samples(100, 100, 100, 100, 10000, 100, 100, 100, 100, 100, 100);
        assertEquals(100, activity.getProximityValue());
        samples(-9, -9, -9, -9, -2, -1, -1, 0, 0, 0, 0);
        assertEquals(-1, activity.getProximityValue());
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(3 * 13, ev.length);
        assertEquals(0, ev[0].flags);
        assertEquals(0, FakeBoard.openCount(NODE));
    }

    @Test
    void aSensorThatKeepsItsValueAndAMissingNode() {
        FakeBoard.setValue(NODE, FakeBoard.le32(-70));
        assertEquals(-70, activity.getProximityValue());
        FakeBoard.reset();
        assertEquals(-1, activity.getProximityValue());
    }
}
