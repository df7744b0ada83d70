package com.torvane.corelamp;

import static org.junit.jupiter.api.Assertions.assertEquals;

import fakeboard.FakeBoard;
import fakeboard.FreshBoard;
import java.io.FileOutputStream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class CoreLampActivityTest extends FreshBoard {
    private final CoreLampActivity activity = new CoreLampActivity();

    @BeforeEach
    void board() {
        FakeBoard.corelampNode("/dev/corelamp", 0);
        assertEquals(0, FakeBoard.moduleLoad());
    }

    @Test
    void theLedsFollowTheValueInMirroredOrder() {
        int[][] cases = {{5, 0xA0}, {1, 0x80}, {0x80, 0x01}, {0x1FF, 0xFF}, {0x100, 0x00}};
        for (int[] c : cases) {
            assertEquals(0, activity.LEDControl(c[0]));
            assertEquals(c[1], FakeBoard.gpio(FakeBoard.GPIO_DAT), "value " + c[0]);
        }
        assertEquals(0, FakeBoard.openCount("/dev/corelamp"));
    }

    @Test
    void aJavaHolderOfTheNodeMakesTheCallFailWithEbusy() throws Exception {
        activity.LEDControl(0x0F);
        try (FileOutputStream holder = new FileOutputStream("/dev/corelamp")) {
            // The holder's own open drove the pins low; the refused call changes nothing.
            assertEquals(-16, activity.LEDControl(0xFF));
            assertEquals(0x00, FakeBoard.gpio(FakeBoard.GPIO_DAT));
            holder.write(0x01);  // the holder still owns the LEDs
            assertEquals(0x80, FakeBoard.gpio(FakeBoard.GPIO_DAT));
        }
        assertEquals(0, activity.LEDControl(0xFF));
    }

    @Test
    void aMissingNodeGivesMinusTwo() {
        FakeBoard.reset();
        assertEquals(-2, activity.LEDControl(1));
    }
}
