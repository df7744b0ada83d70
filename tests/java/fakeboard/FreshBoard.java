package fakeboard;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;

/** A test on its own emulated board: empty before each test, emptied after. */
public abstract class FreshBoard {
    @BeforeEach
    void emptyBoard() {
        FakeBoard.reset();
    }

    @AfterEach
    void emptyBoardAgain() {
        FakeBoard.reset();
    }
}
