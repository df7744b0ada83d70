package fakeboard;

import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.AccessMode;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;

/**
 * A board file (the panel, the calls file) as the Java side holds it:
 * mapped whole, and its size seen without a channel, since an interrupt of
 * any thread that uses a channel closes it for good while a mapping and a
 * RandomAccessFile's own calls outlive it.
 *
 * A file made here is memory of this process's own whose size is sealed
 * (SealedMemory), at a path that is a link to it: no program on the board
 * can cut it short under the mapping, which would fault at the next look.
 * A file opened as found is mapped as it is; whoever can write it can cut
 * it, so its readers ask its size before they look.
 */
final class BoardFile implements AutoCloseable {
    final MappedByteBuffer map;
    private final long bytes;
    /** The sealed memory made here, or -1 (and once it is let go). */
    private int sealed;
    /** The file opened as found, or null. */
    private final RandomAccessFile found;

    private BoardFile(MappedByteBuffer map, long bytes, int sealed, RandomAccessFile found) {
        this.map = map;
        this.bytes = bytes;
        this.sealed = sealed;
        this.found = found;
    }

    /** A new file of bytes (zeros) at path, which must not exist, mapped read-write. */
    static BoardFile create(Path path, String name, long bytes) throws IOException {
        int fd = SealedMemory.make(name, bytes);
        try {
            MappedByteBuffer map;
            try (FileChannel ch = FileChannel.open(SealedMemory.path(fd), StandardOpenOption.READ,
                    StandardOpenOption.WRITE)) {
                map = ch.map(FileChannel.MapMode.READ_WRITE, 0, bytes);
            }
            Files.createSymbolicLink(path, SealedMemory.pathFromOutside(fd));
            return new BoardFile(map, bytes, fd, null);
        } catch (IOException | RuntimeException e) {
            SealedMemory.close(fd);
            throw e;
        }
    }

    /**
     * The file at path, its first bytes mapped (read-write when write);
     * what an IOException says when it is shorter: it is no such file.
     */
    static BoardFile open(Path path, long bytes, boolean write, String shorter) throws IOException {
        // Refused as the file system says (NoSuchFileException, AccessDeniedException), not in RandomAccessFile's words.
        path.getFileSystem().provider().checkAccess(path, write ? new AccessMode[] {AccessMode.READ, AccessMode.WRITE}
                : new AccessMode[] {AccessMode.READ});
        RandomAccessFile f = new RandomAccessFile(path.toFile(), write ? "rw" : "r");
        try {
            if (f.length() < bytes)
                throw new IOException(shorter);
            // Its channel is used for the mapping alone: nothing later can close it.
            MappedByteBuffer map = f.getChannel().map(write ? FileChannel.MapMode.READ_WRITE
                    : FileChannel.MapMode.READ_ONLY, 0, bytes);
            return new BoardFile(map, bytes, -1, f);
        } catch (IOException | RuntimeException e) {
            f.close();
            throw e;
        }
    }

    /** The file's size now: a sealed one keeps its own. */
    long size() throws IOException {
        return found == null ? bytes : found.length();
    }

    /**
     * Lets the file go: the mapping stays until it is collected; a found
     * file's size is no longer known, and a made one is no longer at its
     * path for others to open.
     */
    @Override
    public synchronized void close() {
        if (sealed >= 0)
            SealedMemory.close(sealed);
        sealed = -1;
        try {
            if (found != null)
                found.close();
        } catch (IOException e) {
            // Closed already.
        }
    }
}
