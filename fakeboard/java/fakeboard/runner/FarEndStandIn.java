package fakeboard.runner;

import fakeboard.NullModem;
import fakeboard.Panel;
import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The stand-in for a person at the serial line's far end: each line the
 * app sends, ended by CR, LF or CR LF, is acknowledged with "ok: ", the
 * line's bytes as sent and a CR. A line is kept up to LINE_BYTES; the rest of a
 * longer one is dropped, so a flood without line ends holds no more.
 */
final class FarEndStandIn {
    private static final int PUMP_MS = 20;
    /** The longest line the stand-in keeps; the rest of a longer one is not acknowledged. */
    static final int LINE_BYTES = 4096;
    /** Acknowledgements waiting for the app beyond this stop the stand-in reading. */
    private static final int WAITING_BYTES = 8192;

    private final byte[] line = new byte[LINE_BYTES];
    private int length;
    private boolean afterCr;
    private final ByteArrayOutputStream acks = new ByteArrayOutputStream();
    private byte[] out = new byte[0];
    private int sent;

    /**
     * The line's own thread: while nobody holds the far end, the stand-in
     * acknowledges each line; the traffic goes to the panel. A damaged panel
     * stops neither; an interrupt ends it.
     */
    static void pump(NullModem cable, Panel panel) {
        String app = cable.end(NullModem.APP), far = cable.end(NullModem.FAR);
        FarEndStandIn standIn = new FarEndStandIn();
        long shown = 0;
        while (!Thread.currentThread().isInterrupted()) {
            boolean moved = false;
            try {
                if (cable.present(NullModem.FAR)) {
                    standIn.reset();    // a person is there now
                } else {
                    moved = standIn.send(cable);
                    if (standIn.waiting() < WAITING_BYTES) {
                        byte[] in = cable.unheard();
                        if (in.length > 0) {
                            standIn.take(in);
                            standIn.send(cable);
                            moved = true;
                        }
                    }
                }
                long now = System.nanoTime();
                if (now - shown >= PUMP_MS * 1_000_000L) {
                    shown = now;
                    panel.setSerial(new Panel.Serial(app, far, cable.present(NullModem.FAR),
                            cable.recent(NullModem.APP), cable.recent(NullModem.FAR)));
                }
            } catch (Panel.DamagedException e) {
                // The panel file was spoilt: the line goes on without it.
            }
            if (!moved) {
                try {
                    Thread.sleep(PUMP_MS);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }


    void take(byte[] in) {
        for (byte b : in) {
            boolean lf = b == '\n';
            if (lf && afterCr) {
                afterCr = false;    // the LF of a CR LF
                continue;
            }
            afterCr = b == '\r';
            if (lf || afterCr) {
                acks.writeBytes("ok: ".getBytes(StandardCharsets.US_ASCII));
                acks.write(line, 0, length);
                acks.write('\r');
                length = 0;
            } else if (length < LINE_BYTES) {
                line[length++] = b;
            }
        }
    }

    /** Bytes of acknowledgements the app has yet to be given. */
    int waiting() {
        return out.length - sent + acks.size();
    }

    /** Gives the app what its end takes now; whether any went. */
    boolean send(NullModem cable) {
        if (sent == out.length && acks.size() > 0) {
            out = acks.toByteArray();
            acks.reset();
            sent = 0;
        }
        if (sent == out.length)
            return false;
        int n = cable.speak(Arrays.copyOfRange(out, sent, out.length));
        if (n < 0)
            sent = out.length;  // the line refuses them: nobody to hear
        else
            sent += n;
        return n != 0;
    }

    void reset() {
        length = 0;
        afterCr = false;
        acks.reset();
        out = new byte[0];
        sent = 0;
    }
}
