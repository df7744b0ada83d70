package fakeboard.testing;

import java.io.IOException;

/**
 * The serial line's far end, held by a test: while it is held the far
 * end's stand-in stays quiet and what the app sends comes here; closing
 * it gives the line back to the stand-in.
 */
public interface FarEnd extends AutoCloseable {
    /** The bytes to the app, all of them. */
    void write(byte[] bytes) throws IOException;

    /** What the app sent since the last take, oldest first; empty when nothing came. */
    byte[] take();

    /** Gives the line back to the far end's stand-in. */
    @Override
    void close();
}
