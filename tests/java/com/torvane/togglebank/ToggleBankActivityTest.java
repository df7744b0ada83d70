package com.torvane.togglebank;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fakeboard.FakeBoard;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class ToggleBankActivityTest {
    private static final String NODE = "/dev/togglebank";
    private final ToggleBankActivity activity = new ToggleBankActivity();

    @BeforeEach
    void board() {
        FakeBoard.reset();
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.R));
    }

    // The library's descriptor is process-wide: let it go before the next test.
    @AfterEach
    void clear() {
        assertEquals(0, activity.Close());
        // -1: the test took the node away.
        assertTrue(FakeBoard.openCount(NODE) <= 0, "a descriptor was left open");
        FakeBoard.reset();
    }

    @Test
    void openReadAndCloseTheSwitchBank() {
        FakeBoard.setValue(NODE, FakeBoard.le32(0b1010_0101));
        int fd = activity.Open();
        assertTrue(fd > 0, "descriptor " + fd);
        assertEquals(0b1010_0101, activity.GetValue());
        FakeBoard.setValue(NODE, FakeBoard.le32(-1));
        assertEquals(-1, activity.GetValue());
        assertEquals(1, FakeBoard.openCount(NODE));
        assertEquals(0, activity.Close());
        assertEquals(0, FakeBoard.openCount(NODE));
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(4, ev.length);
        assertEquals(0, ev[0].flags);
        assertEquals(fd, ev[0].result);
    }

    @Test
    void getValueAloneOpensAndHoldsTheNode() {
        FakeBoard.setValue(NODE, FakeBoard.le32(0x0F));
        assertEquals(0x0F, activity.GetValue());
        assertEquals(0x0F, activity.GetValue());
        assertEquals(1, FakeBoard.openCount(NODE));
        assertEquals(3, FakeBoard.events(NODE).length);
    }

    @Test
    void aShortReadGivesMinusOneAndAMissingNodeMinusTwo() {
        FakeBoard.script(NODE, FakeBoard.READ, 0, 0, new byte[] {1, 2});
        assertEquals(-1, activity.GetValue());
        assertEquals(1, FakeBoard.openCount(NODE));
        assertEquals(0, activity.Close());
        FakeBoard.reset();
        assertEquals(-2, activity.Open());
        assertEquals(-2, activity.GetValue());
    }
}
