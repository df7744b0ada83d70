package com.torvane.demo;

import static java.nio.charset.StandardCharsets.UTF_8;

import com.SerialLine.SerialLine;

/**
 * The serial port on the virtual board's null-modem cable: the app's end
 * (BOARD_SERIAL) is opened through libSerialLine, and a person can talk
 * to the app from a second terminal on the far end. While nobody is
 * there, the board's stand-in acknowledges each line, ending its
 * acknowledgement with a CR that the app's line turns into LF.
 */
final class SerialLink implements AutoCloseable {
    private static final String SPEED = "115200";
    private static final int SEND_EVERY = 4;

    private final String app = System.getenv("BOARD_SERIAL");
    private final SerialLine line = new SerialLine();
    private final int fd;
    private final StringBuilder incoming = new StringBuilder();
    private String sent = "";
    private String got = "";

    SerialLink() {
        if (app == null)
            throw new IllegalStateException("no serial port on this board (BOARD_SERIAL)");
        // No waiting in reads: the demo looks with isInput first.
        fd = line.open(app, SPEED, 0, 0);
        if (fd < 0)
            throw new IllegalStateException("the serial port did not open: " + fd);
    }

    /** The board has printed the far end's path already. */
    String greeting() {
        return "Serial port " + app + " at " + SPEED
                + " bit/s; until someone is at the far end, the board acknowledges each line";
    }

    /** Now and then a line about the board; then what came back. */
    String step(int step, int leds, int switches) {
        if (step % SEND_EVERY == 0) {
            sent = String.format("LEDs 0x%02X switches 0x%02X", leds & 0xFF, switches & 0xFF);
            String out = sent + "\r\n";
            line.write(fd, out, out.getBytes(UTF_8).length);
        }
        while (line.isInput(fd) == 1)
            incoming.append(line.read(fd, 2999));
        for (int nl; (nl = incoming.indexOf("\n")) >= 0; incoming.delete(0, nl + 1))
            got = incoming.substring(0, nl + 1);
        return String.format("sent \"%s\"  got \"%s\"", sent, got.replace("\r", "\\r").replace("\n", "\\n"));
    }

    @Override
    public void close() {
        line.close(fd);
    }
}
