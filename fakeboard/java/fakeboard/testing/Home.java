package fakeboard.testing;

import fakeboard.CallsFile;
import java.io.IOException;
import java.util.List;

/**
 * Where a Board lives: the few things the test API needs of a board, so
 * that the same tests run wherever a home can be had. Nothing above this
 * knows how a home reads the board.
 */
public interface Home extends AutoCloseable {
    /** Sets an input and returns once the board holds it (at once while no program publishes). */
    void set(Input input, int value);

    /** The outputs as the board last published them; null before it first did. */
    Shown shown();

    /** The number the next call made will have: a mark to read calls from. */
    long mark();

    /** The calls made since the mark, oldest first (as many as the home keeps). */
    List<CallsFile.Call> callsSince(long mark);

    /** The node the app's serial line shows as in the calls; null when the board has none. */
    String serialNode();

    /** Takes the serial line's far end, returning once the board's answerer is quiet. */
    FarEnd takeFarEnd() throws IOException;

    @Override
    void close();
}
