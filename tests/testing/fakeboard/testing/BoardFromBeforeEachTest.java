package fakeboard.testing;

import com.torvane.corelamp.CoreLampActivity;
import fakeboard.junit.BoardExtension;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * A test whose methods take no parameter: the board comes to a
 * @BeforeEach method, so that the console launcher's plain
 * --select-method Class#method finds each test.
 */
@ExtendWith(BoardExtension.class)
class BoardFromBeforeEachTest {
    private Board board;

    @BeforeEach
    void takeTheBoard(Board board) {
        this.board = board;
    }

    @Test
    void theBoardIsTheExtensionsResetOne() {
        board.expect(Output.SWITCHES, Board.RESET_SWITCHES);
        new CoreLampActivity().LEDControl(0x0F);
        board.waitFor(Output.LIT, "4 5 6 7");
    }
}
