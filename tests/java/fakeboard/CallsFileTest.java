package fakeboard;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The calls file read by a reader of its own, as a program on the board reads it. */
class CallsFileTest extends FreshBoard {
    @TempDir
    Path dir;

    @Test
    void aFileOpenedAfterTheCallsHoldsThemAllAsItsMakerDoes() throws Exception {
        FakeBoard.corelampNode("/dev/corelamp", 0);
        assertEquals(0, FakeBoard.moduleLoad());
        Path path = dir.resolve("calls");
        CallsFile made = CallsFile.create(path);
        // A process this one starts is on its board, and traces into the file.
        ProcessBuilder sh = new ProcessBuilder("sh", "-c", "printf '\\017' >/dev/corelamp").inheritIO();
        sh.environment().put(CallsFile.ENV, path.toString());
        assertEquals(0, sh.start().waitFor());

        List<CallsFile.Call> byMaker = made.poll();
        CallsFile opened = CallsFile.open(path);
        List<CallsFile.Call> byOpener = opened.poll();
        CallsFile.Call write = byOpener.stream().filter(c -> c.op().equals("write")).findFirst().orElseThrow();
        assertEquals("/dev/corelamp", write.node());
        assertArrayEquals(new byte[] {0x0f}, write.bytes());
        assertEquals(byMaker.stream().map(CallsFile.Call::line).toList(),
                byOpener.stream().map(CallsFile.Call::line).toList());
        assertEquals(0, opened.missed());
    }

    @Test
    void aFileThatIsNoCallsFileOfThisBoardIsRefused() throws Exception {
        Path good = dir.resolve("good");
        CallsFile.create(good);
        byte[] whole = Files.readAllBytes(good);
        Object[][] cases = {
            {"empty", new byte[0]},
            {"cut short", Arrays.copyOf(whole, whole.length - 1)},
            {"its maker not done (no magic yet)", word(whole, 0, 0)},
            {"another version", word(whole, 4, 2)},
            {"another count of slots", word(whole, 8, 512)},
            {"slots of another size", word(whole, 12, 256)},
        };
        for (Object[] c : cases) {
            Path bad = dir.resolve("bad");
            Files.write(bad, (byte[]) c[1]);
            assertThrows(IOException.class, () -> CallsFile.open(bad), (String) c[0]);
        }
        assertThrows(NoSuchFileException.class, () -> CallsFile.open(dir.resolve("none")));
    }

    private static byte[] word(byte[] file, int at, int v) {
        byte[] b = file.clone();
        ByteBuffer.wrap(b).order(ByteOrder.LITTLE_ENDIAN).putInt(at, v);
        return b;
    }
}
