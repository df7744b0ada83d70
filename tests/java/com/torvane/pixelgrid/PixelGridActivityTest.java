package com.torvane.pixelgrid;

import static java.nio.charset.StandardCharsets.US_ASCII;
import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class PixelGridActivityTest extends FreshBoard {
    private static final String NODE = "/dev/pixelgrid";
    private final PixelGridActivity activity = new PixelGridActivity();

    @BeforeEach
    void board() {
        assertEquals(0, FakeBoard.node(NODE, FakeBoard.RW));
    }

    @Test
    void theTextReachesTheDisplayWholeInOneWrite() {
        String[] texts = {"HELLO", "", "#".repeat(700), "Gr\u00fc\u00dfe \u20ac5"};
        for (String text : texts) {
            FakeBoard.reset();
            FakeBoard.node(NODE, FakeBoard.RW);
            assertEquals(0, activity.PixelGridControl(text));
            // Without the zero character or surrogates, modified UTF-8 is UTF-8.
            assertArrayEquals(text.getBytes(UTF_8), FakeBoard.shown(NODE), text);
            FakeBoard.Event[] ev = FakeBoard.events(NODE);
            assertEquals(3, ev.length);
            assertEquals(0x1002, ev[0].flags);
            assertEquals(text.getBytes(UTF_8).length, ev[1].count);
        }
        assertArrayEquals("HELLO".getBytes(US_ASCII), new byte[] {0x48, 0x45, 0x4C, 0x4C, 0x4F});
    }

    @Test
    void nullShowsNothingAndARefusedWriteStillGivesZero() {
        assertEquals(0, activity.PixelGridControl(null));
        assertEquals(0, FakeBoard.events(NODE).length);
        FakeBoard.script(NODE, FakeBoard.WRITE, -1, 5, null);
        assertEquals(0, activity.PixelGridControl("REFUSED"));
        assertEquals(0, FakeBoard.openCount(NODE));
    }
}
