package fakeboard.junit;

import fakeboard.testing.Board;
import org.junit.jupiter.api.extension.AfterEachCallback;
import org.junit.jupiter.api.extension.BeforeAllCallback;
import org.junit.jupiter.api.extension.BeforeEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.ParameterContext;
import org.junit.jupiter.api.extension.ParameterResolver;

/**
 * Hands each test the board its program runs on, as a Board parameter (of
 * the test, its constructor or a @BeforeEach method): before each test the
 * inputs are reset (Board.reset: switches 0x00, obstacle held at 100 cm,
 * heading held at 0), the calls marked and the serial line's far end held,
 * so the far end's stand-in stays quiet; after it the far end is given back.
 * Off the virtual board every test of the class fails at once, with one
 * line saying how to run it there.
 *
 * <pre>@ExtendWith(BoardExtension.class)
 * class MyAppTest {
 *     &#64;Test void lightsTheLed(Board board) { ... }
 * }</pre>
 */
public final class BoardExtension
        implements BeforeAllCallback, BeforeEachCallback, AfterEachCallback, ParameterResolver {
    private static final ExtensionContext.Namespace HERE = ExtensionContext.Namespace.create(BoardExtension.class);

    /** The one board of the JVM, closed when the run ends. */
    private static final class Held implements ExtensionContext.Store.CloseableResource {
        final Board board = Board.ofThisBoard();

        @Override
        public void close() {
            board.close();
        }
    }

    private static Board board(ExtensionContext context) {
        return context.getRoot().getStore(HERE).getOrComputeIfAbsent(Held.class, k -> new Held(), Held.class).board;
    }

    @Override
    public void beforeAll(ExtensionContext context) {
        board(context);
    }

    @Override
    public void beforeEach(ExtensionContext context) {
        Board b = board(context);
        b.releaseSerial();
        b.reset();
        b.holdSerial();
        b.mark();
    }

    @Override
    public void afterEach(ExtensionContext context) {
        board(context).releaseSerial();
    }

    @Override
    public boolean supportsParameter(ParameterContext parameter, ExtensionContext context) {
        return parameter.getParameter().getType() == Board.class;
    }

    @Override
    public Board resolveParameter(ParameterContext parameter, ExtensionContext context) {
        return board(context);
    }
}
