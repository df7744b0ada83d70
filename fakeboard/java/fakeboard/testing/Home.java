package fakeboard.testing;

import fakeboard.CallsFile;
import java.io.IOException;
import java.util.List;

/**
 * Where a Board lives: the few things the test API needs of a board, so
 * that the same tests run wherever a home can be had. Nothing above this
 * knows how a home reads the board.
 *
 * What a home answers about the board's past (shown, mark, callsSince)
 * holds for everything the board did up to the moment it is asked, not
 * for what some reader of the home's own has got to by then.
 */
public interface Home extends AutoCloseable {
    /** Sets an input and returns once the board holds it (at once while no program publishes). */
    void set(Input input, int value);

    /**
     * The outputs as the board last published them, which is as it has them
     * at this moment (it publishes each change in the call that made it);
     * null before it first did.
     */
    Shown shown();

    /**
     * The board's next publication after the one numbered after
     * (Shown.frame(), or -1 for its first), waiting for it until deadline
     * (System.nanoTime()); null then, or at once when the thread is
     * interrupted. One the home no longer holds is passed over for the
     * oldest it holds after it, so that a wait sees each value the board
     * showed as long as it keeps up.
     */
    Shown next(long after, long deadline);

    /** The number the next call made will have: a mark to read calls from. */
    long mark();

    /**
     * The calls made from the mark up to this moment, as far as the home
     * holds them: held, oldest first, has every refused one and the
     * newest of the others; made counts them all; unread counts those the
     * home could not read (the programs made them faster than it reads),
     * of which it cannot tell whether any was refused.
     */
    Calls callsSince(long mark);

    /** The calls since a mark, as callsSince gives them. */
    record Calls(List<CallsFile.Call> held, long made, long unread) {}

    /** The node the app's serial line shows as in the calls; null when the board has none. */
    String serialNode();

    /** Takes the serial line's far end, returning once the far end's stand-in is quiet. */
    FarEnd takeFarEnd() throws IOException;

    @Override
    void close();
}
