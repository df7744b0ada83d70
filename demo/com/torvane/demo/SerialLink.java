package com.torvane.demo;

import static java.nio.charset.StandardCharsets.UTF_8;

import com.SerialLine.SerialLine;
import fakeboard.NullModem;

/**
 * The serial port on a virtual null-modem cable: the app's end is opened
 * through libSerialLine, and a person can talk to the app from a second
 * terminal on the far end. While nobody is there, the demo answers itself,
 * ending each answer with a CR that the app's line turns into LF.
 */
final class SerialLink implements AutoCloseable {
    private static final String SPEED = "115200";
    private static final int SEND_EVERY = 4;

    private final NullModem cable = NullModem.plugIn();
    private final SerialLine line = new SerialLine();
    private final int fd;
    private final StringBuilder incoming = new StringBuilder();
    private final StringBuilder unheard = new StringBuilder();
    private String sent = "";
    private String got = "";

    SerialLink() {
        // No waiting in reads: the demo looks with isInput first.
        fd = line.open(cable.end(NullModem.APP), SPEED, 0, 0);
        if (fd < 0)
            throw new IllegalStateException("the serial port did not open: " + fd);
    }

    String greeting() {
        return "Serial port " + cable.end(NullModem.APP) + " at " + SPEED
                + " bit/s; talk to the app from another terminal: picocom -b " + SPEED + " "
                + cable.end(NullModem.FAR) + "  (until then the demo answers itself)";
    }

    /** Now and then a line about the board; then what came back. */
    String step(int step, int leds, int switches) {
        if (step % SEND_EVERY == 0) {
            sent = String.format("LEDs 0x%02X switches 0x%02X", leds & 0xFF, switches & 0xFF);
            String out = sent + "\r\n";
            line.write(fd, out, out.getBytes(UTF_8).length);
        }
        if (!cable.present(NullModem.FAR))
            answer();
        while (line.isInput(fd) == 1)
            incoming.append(line.read(fd, 2999));
        for (int nl; (nl = incoming.indexOf("\n")) >= 0; incoming.delete(0, nl + 1))
            got = incoming.substring(0, nl + 1);
        return String.format("sent \"%s\"  got \"%s\"", sent, got.replace("\r", "\\r").replace("\n", "\\n"));
    }

    /** The far end's part while nobody holds it: each line comes back acknowledged. */
    private void answer() {
        unheard.append(new String(cable.unheard(), UTF_8));
        for (int nl; (nl = unheard.indexOf("\n")) >= 0; unheard.delete(0, nl + 1))
            cable.answer(("ok: " + unheard.substring(0, nl).strip() + "\r").getBytes(UTF_8));
    }

    @Override
    public void close() {
        line.close(fd);
        cable.close();
    }
}
