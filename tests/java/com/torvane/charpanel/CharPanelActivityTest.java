package com.torvane.charpanel;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import java.io.ByteArrayOutputStream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

// The library's command block lives as long as this JVM: each test sets
// the fields it relies on.
class CharPanelActivityTest extends FreshBoard {
    private static final String NODE = "/dev/charpanel";
    private static final int IOCTL = FakeBoard.IOCTL, WRITE = FakeBoard.WRITE;
    private static final long POS = 0x4004BC07L, WRITE_BYTE = 0x4004BC08L, DISPLAY = 0x4004BC02L;
    private final CharPanelActivity lcd = new CharPanelActivity();

    @BeforeEach
    void board() {
        assertEquals(0, FakeBoard.deviceNode(NODE, "charpanel", FakeBoard.W));
    }

    private static String padded(String s) {
        return String.format("%-" + FakeBoard.CharPanel.SHOWN + "s", s);
    }

    /** The data byte of every write-byte command, in order. */
    private static byte[] characters() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (FakeBoard.Event e : FakeBoard.events(NODE))
            if (e.op == IOCTL && e.request == WRITE_BYTE)
                out.write(e.data[12]);
        return out.toByteArray();
    }

    @Test
    void twoLinesShowOnThePanelAndTheNextWriteByteStartsAtForty() {
        assertEquals(5, lcd.CharPanelOut("HELLO", "WORLD"));
        FakeBoard.CharPanel panel = FakeBoard.charPanel(NODE);
        assertEquals(padded("HELLO"), panel.shown(0));
        assertEquals(padded("WORLD"), panel.shown(1));
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(6, ev.length);
        assertEquals(0x801, ev[0].flags);
        assertEquals(28, ev[1].data.length);
        assertEquals(0, ev[1].data[9]);
        assertArrayEquals("HELLO".getBytes(UTF_8), ev[2].data);
        assertEquals(40, ev[3].data[9]);
        assertEquals(FakeBoard.CLOSE, ev[5].op);

        assertEquals(0, lcd.IOCtlWriteByte("J"));
        assertEquals(padded("JORLD"), FakeBoard.charPanel(NODE).shown(1));
    }

    @Test
    void aWriteByteAfterAPositionShowsItsTextThere() {
        assertEquals(0, lcd.IOCtlClear());
        assertEquals(0, lcd.IOCtlPos(300));  // 44: line 2, column 4
        assertEquals(0, lcd.IOCtlWriteByte("HEY"));
        FakeBoard.CharPanel panel = FakeBoard.charPanel(NODE);
        assertEquals(padded(""), panel.shown(0));
        assertEquals(padded("    HEY"), panel.shown(1));
        assertEquals(47, panel.cursor);
        // Beyond the 80 cells: the LCD refuses 255 and the cursor stays.
        assertEquals(-1, lcd.IOCtlPos(-1));
        assertEquals(47, FakeBoard.charPanel(NODE).cursor);
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(POS, ev[ev.length - 2].request);
        assertEquals((byte) 255, ev[ev.length - 2].data[9]);
    }

    @Test
    void theThreeFlagsTravelTogether() {
        assertEquals(0, lcd.IOCtlDisplay(1));
        assertEquals(0, lcd.IOCtlCursor(1));
        assertEquals(0, lcd.IOCtlBlink(-5));
        FakeBoard.CharPanel panel = FakeBoard.charPanel(NODE);
        assertTrue(panel.display && panel.cursorOn && panel.blink);
        assertEquals(0, lcd.IOCtlCursor(0));
        assertEquals(0, lcd.IOCtlBlink(0));
        panel = FakeBoard.charPanel(NODE);
        assertTrue(panel.display);
        assertFalse(panel.cursorOn || panel.blink);
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        byte[] third = ev[7].data;
        assertEquals(DISPLAY, ev[7].request);
        assertArrayEquals(new byte[] {1, 1, 1}, new byte[] {third[2], third[3], third[4]});
    }

    @Test
    void textGoesOutAsTheJvmsModifiedUtf8() {
        // The zero character as C0 80, a surrogate pair as two 3-byte halves.
        String text = "A\u0000\u00e9\ud83d\ude00";
        byte[] wire = {0x41, (byte) 0xC0, (byte) 0x80, (byte) 0xC3, (byte) 0xA9,
                       (byte) 0xED, (byte) 0xA0, (byte) 0xBD, (byte) 0xED, (byte) 0xB8, (byte) 0x80};
        assertEquals(0, lcd.IOCtlWriteByte(text));
        assertArrayEquals(wire, characters());
        FakeBoard.reset();
        FakeBoard.deviceNode(NODE, "charpanel", FakeBoard.W);
        assertEquals(wire.length, lcd.CharPanelOut(text, text));
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        assertEquals(WRITE, ev[4].op);
        assertArrayEquals(wire, ev[4].data);
    }

    @Test
    void nullStringsSendNothingAndAMissingNodeGivesMinusTwo() {
        assertEquals(5, lcd.CharPanelOut("OLD 1", "OLD 2"));
        int before = FakeBoard.events(NODE).length;
        assertTrue(lcd.CharPanelOut(null, "NEW 2") < 0);
        assertTrue(lcd.CharPanelOut("NEW 1", null) < 0);
        assertTrue(lcd.IOCtlWriteByte(null) < 0);
        FakeBoard.Event[] ev = FakeBoard.events(NODE);
        // Two opens, each closed at once; nothing reached the panel.
        assertEquals(before + 4, ev.length);
        assertEquals(padded("OLD 1"), FakeBoard.charPanel(NODE).shown(0));
        assertEquals(padded("OLD 2"), FakeBoard.charPanel(NODE).shown(1));
        assertEquals(0, FakeBoard.openCount(NODE));

        FakeBoard.reset();
        assertEquals(-2, lcd.CharPanelOut("A", "B"));
        assertEquals(-2, lcd.IOCtlWriteByte("C"));
        assertEquals(-2, lcd.IOCtlClear());
    }
}
