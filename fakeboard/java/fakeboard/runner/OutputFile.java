package fakeboard.runner;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.SecureRandom;
import java.util.HexFormat;
import java.util.Set;
import java.util.function.Supplier;

/**
 * A file the run writes (the report, the recording, the trace): made
 * beside its name under a random temporary one, created exclusively and
 * never through a link, its owner's alone until it is put in place by a
 * rename. So the name holds the whole file or what it held before, never
 * a part of it, and never another user's file; a link at the name is
 * replaced, not followed. What stands at the name is checked first: a
 * directory, a FIFO or any other file that is not a regular one is
 * refused before the run starts.
 */
final class OutputFile implements AutoCloseable {
    /** Why a file cannot be written, in one line: "cannot write the report to r.xml: ...". */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }

    private static final int TRIES = 8;
    private static final SecureRandom RANDOM = new SecureRandom();
    private static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rw-------");

    private final Path target, temporary;
    private final OutputStream out;
    private boolean placed, closed;

    private OutputFile(Path target, Path temporary, FileChannel channel) {
        this.target = target;
        this.temporary = temporary;
        out = new BufferedOutputStream(Channels.newOutputStream(channel));
    }

    /** The file to write what (the report, the trace...) to, at the path given. */
    static OutputFile create(String given, String what) throws Refused {
        return create(given, what, () -> {
            byte[] r = new byte[8];
            RANDOM.nextBytes(r);
            return HexFormat.of().formatHex(r);
        });
    }

    /** The same, the temporary name's middle part drawn from names (random but in tests). */
    static OutputFile create(String given, String what, Supplier<String> names) throws Refused {
        String prefix = "cannot write " + what + " to " + given + ": ";
        Path target;
        try {
            target = Path.of(given).toAbsolutePath();
        } catch (InvalidPathException e) {
            throw new Refused(prefix + e.getMessage());
        }
        Path dir = target.getParent();
        if (dir == null || !Files.isDirectory(dir))
            throw new Refused(prefix + "no such directory");
        try {
            BasicFileAttributes a = Files.readAttributes(target, BasicFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
            if (a.isDirectory())
                throw new Refused(prefix + "it is a directory");
            if (a.isOther())
                throw new Refused(prefix + "it is " + kind(target) + ", not a regular file");
            if (othersInSticky(dir, target))
                throw new Refused(prefix + "permission denied (another user's file, in a directory where"
                        + " only its owner may replace it)");
        } catch (NoSuchFileException e) {
            // Nothing there yet.
        } catch (IOException e) {
            throw new Refused(prefix + why(e));
        }
        for (int i = 0;; i++) {
            Path temporary = dir.resolve("." + target.getFileName() + "." + names.get() + ".tmp");
            try {
                FileChannel ch = FileChannel.open(temporary, Set.of(StandardOpenOption.CREATE_NEW,
                        StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS),
                        PosixFilePermissions.asFileAttribute(OWNER_ONLY));
                return new OutputFile(target, temporary, ch);
            } catch (FileAlreadyExistsException e) {
                if (i == TRIES)
                    throw new Refused(prefix + "no temporary name beside it is free");
            } catch (IOException e) {
                throw new Refused(prefix + why(e));
            }
        }
    }

    private static String why(IOException e) {
        return e instanceof AccessDeniedException ? "permission denied"
                : e instanceof NoSuchFileException ? "no such directory" : e.getMessage();
    }

    /** Whether the rename at the end would be refused: someone else's file in a sticky directory (/tmp). */
    private static boolean othersInSticky(Path dir, Path file) throws IOException {
        int me = (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
        return me != 0 && ((Integer) Files.getAttribute(dir, "unix:mode") & 01000) != 0
                && (Integer) Files.getAttribute(dir, "unix:uid") != me
                && (Integer) Files.getAttribute(file, "unix:uid", LinkOption.NOFOLLOW_LINKS) != me;
    }

    private static String kind(Path p) {
        try {
            int type = (Integer) Files.getAttribute(p, "unix:mode", LinkOption.NOFOLLOW_LINKS) & 0170000;
            return type == 0010000 ? "a FIFO" : type == 0140000 ? "a socket"
                    : type == 0020000 || type == 0060000 ? "a device" : "a special file";
        } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
            return "a special file";
        }
    }

    /** Where the bytes go; buffered, flushed when the file is put in place or finished. */
    OutputStream stream() {
        return out;
    }

    /**
     * Puts the file in place now, under its name, with the mode a new file
     * gets (the umask's); it may still be written through stream(), as a
     * trace is while the run goes.
     */
    synchronized void place() throws IOException {
        if (placed)
            return;
        out.flush();
        Files.getFileAttributeView(temporary, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
                .setPermissions(PosixFilePermissions.fromString(newFileMode()));
        Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE);
        placed = true;
    }

    /** Written whole: put in place and closed. */
    synchronized void finish() throws IOException {
        try {
            place();
        } finally {
            close();
        }
    }

    /** Closed; a file never put in place is removed, and what was at its name stays. */
    @Override
    public synchronized void close() {
        if (closed)
            return;
        closed = true;
        try {
            out.close();
        } catch (IOException e) {
            // What was written is all there will be.
        }
        if (!placed) {
            try {
                Files.deleteIfExists(temporary);
            } catch (IOException e) {
                // A temporary file left behind is all.
            }
        }
    }

    /** rw-rw-rw- less this process's umask, as an ordinary new file would have. */
    private static String newFileMode() {
        int umask = 022;
        try {
            for (String l : Files.readAllLines(Path.of("/proc/self/status")))
                if (l.startsWith("Umask:"))
                    umask = Integer.parseInt(l.substring(6).trim(), 8);
        } catch (IOException | NumberFormatException e) {
            // The common umask, then.
        }
        StringBuilder s = new StringBuilder();
        for (int bit = 8; bit >= 0; bit--)
            s.append((0666 & ~umask & 1 << bit) == 0 ? '-' : "rwx".charAt((8 - bit) % 3));
        return s.toString();
    }
}
