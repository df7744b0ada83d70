package fakeboard.testing;

import fakeboard.NullModem;
import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.Path;

/**
 * A far end that is a terminal device: held open, never as this process's
 * controlling terminal (NullModem.hold), read on a thread of its own
 * (closing the channel wakes it), written whole. Reading and writing go
 * by channels of their own: a channel's read holds it against writes.
 */
final class PseudoTerminalEnd implements FarEnd {
    /** What is kept unread beyond this lets the oldest go. */
    private static final int KEPT = 1 << 20;

    private final FileChannel in, out;
    private final ByteArrayOutputStream got = new ByteArrayOutputStream();
    private final Thread reader;

    PseudoTerminalEnd(Path device) throws IOException {
        in = new FileInputStream(held(device, false)).getChannel();
        try {
            out = new FileOutputStream(held(device, true)).getChannel();
        } catch (IOException e) {
            in.close();
            throw e;
        }
        reader = new Thread(this::read, "serial far end");
        reader.setDaemon(true);
        reader.start();
    }

    private static FileDescriptor held(Path device, boolean write) throws IOException {
        try {
            return NullModem.hold(device.toString(), write);
        } catch (LinkageError e) {
            throw new IOException("the board's libnullmodem is not on java.library.path (" + e.getMessage()
                    + ")", e);
        }
    }

    private void read() {
        ByteBuffer b = ByteBuffer.allocate(4096);
        try {
            while (in.read(b.clear()) >= 0) {
                synchronized (got) {
                    if (got.size() + b.position() > KEPT) {
                        byte[] all = got.toByteArray();
                        got.reset();
                        int keep = Math.max(0, KEPT - b.position());
                        got.write(all, all.length - Math.min(keep, all.length), Math.min(keep, all.length));
                    }
                    got.write(b.array(), 0, b.position());
                }
            }
        } catch (IOException e) {
            // Closed: the test gave the line back.
        }
    }

    @Override
    public void write(byte[] bytes) throws IOException {
        ByteBuffer b = ByteBuffer.wrap(bytes);
        while (b.hasRemaining())
            out.write(b);
    }

    @Override
    public byte[] take() {
        synchronized (got) {
            byte[] b = got.toByteArray();
            got.reset();
            return b;
        }
    }

    @Override
    public void close() {
        try {
            in.close();
            out.close();
            reader.join(1000);
        } catch (IOException e) {
            // Gone already.
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
