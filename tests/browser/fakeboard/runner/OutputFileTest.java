package fakeboard.runner;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Iterator;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The way every file a run writes is written (the report, the recording,
 * the trace), in a directory another user could plant things in: never
 * through a link, at the temporary name or the final one; never into a
 * file someone made first; its owner's alone until a rename puts it in
 * place; a FIFO or a directory at the name refused at once.
 */
class OutputFileTest {
    @TempDir
    Path dir;

    private static void write(OutputFile f, String text) throws IOException {
        f.stream().write(text.getBytes(StandardCharsets.UTF_8));
    }

    @Test
    void whatIsPlantedAtTheTemporaryNamesIsLeftAloneAndAFreeNameTaken() throws Exception {
        Path victim = Files.writeString(dir.resolve("victim"), "victim's own");
        Path target = dir.resolve("r.xml");
        Files.createSymbolicLink(dir.resolve(".r.xml.linked.tmp"), victim);
        Path planted = Files.writeString(dir.resolve(".r.xml.planted.tmp"), "planted");
        Files.setPosixFilePermissions(planted, PosixFilePermissions.fromString("rw-rw-rw-"));
        Iterator<String> names = List.of("linked", "planted", "fresh").iterator();
        OutputFile f = OutputFile.create(target.toString(), "the report", names::next);
        Path temporary = dir.resolve(".r.xml.fresh.tmp");
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(temporary)));
        write(f, "the report");
        assertFalse(Files.exists(target), "not in place before it is whole");
        f.finish();
        assertEquals("the report", Files.readString(target));
        assertEquals("victim's own", Files.readString(victim));
        assertEquals("planted", Files.readString(planted));
        assertFalse(Files.exists(temporary));
        // Then the mode any new file gets under the umask.
        Path plain = Files.createFile(dir.resolve("plain"));
        assertEquals(Files.getPosixFilePermissions(plain), Files.getPosixFilePermissions(target));
    }

    @Test
    void aLinkAtTheNameIsReplacedNotFollowed() throws Exception {
        Path victim = Files.writeString(dir.resolve("victim"), "victim's own");
        Path target = Files.createSymbolicLink(dir.resolve("trace"), victim);
        OutputFile f = OutputFile.create(target.toString(), "the trace");
        // A trace is put in place at once and written as the run goes.
        f.place();
        write(f, "0.1 a call\n");
        f.close();
        assertFalse(Files.isSymbolicLink(target));
        assertEquals("0.1 a call\n", Files.readString(target));
        assertEquals("victim's own", Files.readString(victim));
    }

    @Test
    void aFileNeverPutInPlaceLeavesWhatWasThere() throws Exception {
        Path target = Files.writeString(dir.resolve("r.yaml"), "the last recording");
        OutputFile f = OutputFile.create(target.toString(), "the recording");
        write(f, "half of it");
        f.close();
        assertEquals("the last recording", Files.readString(target));
        try (Stream<Path> left = Files.list(dir)) {
            assertEquals(List.of(target), left.toList());
        }
    }

    @Test
    void aFifoADirectoryOrNoDirectoryAtTheNameIsRefused() throws Exception {
        Path fifo = dir.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        String[][] cases = {
            {fifo.toString(), "it is a FIFO, not a regular file"},
            {dir.toString(), "it is a directory"},
            {dir.resolve("none/r.xml").toString(), "no such directory"},
        };
        for (String[] c : cases) {
            OutputFile.Refused e = assertThrows(OutputFile.Refused.class, () -> OutputFile.create(c[0], "the report"));
            assertEquals("cannot write the report to " + c[0] + ": " + c[1], e.getMessage());
        }
        try (Stream<Path> left = Files.list(dir)) {
            assertEquals(List.of(fifo), left.toList());
        }
    }
}
