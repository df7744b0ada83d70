package fakeboard.runner;

/**
 * run-board whose recorder takes the board's first frame and then no
 * other until the program has ended: what the program showed after that
 * first frame reaches the recording through the last look alone.
 */
public final class HeldLookerBoard {
    private HeldLookerBoard() {}

    public static void main(String[] args) throws Exception {
        Recorder.heldAfterFirstFrame = true;
        VirtualBoard.main(args);
    }
}
