package fakeboard.runner;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * The processes on one board, and their end as kill ends them: SIGTERM,
 * then SIGKILL for those that have not ended END_NS later. A process is on
 * the board when the program started it (its descendants while their
 * parents live) or when its environment names the board's panel file, as
 * every process the program starts inherits it (one that went its own way
 * with setsid, or was left to init by a parent that ended).
 */
final class BoardProcesses {
    /** How long the processes have to end once asked to. */
    static final long END_NS = TimeUnit.SECONDS.toNanos(5);
    private static final long LOOK_MS = 10;

    private BoardProcesses() {}

    /** How the program's end went, for the run's last line. */
    record Ended(int status, boolean killed, int others) {
        /** "ended the program (status 143)", with the others it left when there were any. */
        String says(boolean byItself) {
            String left = others == 0 ? "" : (byItself ? "; ended " : " and ") + others
                    + (others == 1 ? " process it left" : " processes it left") + " on the board";
            if (byItself)
                return "the program ended by itself with status " + status + left;
            return (killed ? "killed the program, which had not ended 5 s after SIGTERM (status " + status + ")"
                    : "ended the program (status " + status + ")") + left;
        }
    }

    /**
     * Ends the program, if it still runs, and every other process on the
     * board whose panel file is panel; returns once all have ended, or
     * after SIGKILL.
     */
    static Ended end(Process program, Path panel) throws InterruptedException {
        List<ProcessHandle> others = others(program, panel);
        boolean byItself = !program.isAlive();
        if (!byItself)
            program.destroy();
        others.forEach(ProcessHandle::destroy);
        long until = System.nanoTime() + END_NS;
        boolean killed = !program.waitFor(END_NS, TimeUnit.NANOSECONDS);
        while (!killed && others.stream().anyMatch(BoardProcesses::running) && System.nanoTime() - until < 0)
            Thread.sleep(LOOK_MS);
        if (killed || others.stream().anyMatch(BoardProcesses::running)) {
            program.destroyForcibly();
            others.forEach(ProcessHandle::destroyForcibly);
        }
        return new Ended(program.waitFor(), killed, others.size());
    }

    /**
     * The board's processes now but the program, from one look at /proc:
     * those whose environment names the panel, and the program's
     * descendants by their parents.
     */
    private static List<ProcessHandle> others(Process program, Path panel) {
        byte[] mark = ("\0" + fakeboard.Panel.ENV + "=" + panel + "\0").getBytes(StandardCharsets.UTF_8);
        long self = ProcessHandle.current().pid();
        Map<Long, List<Long>> children = new HashMap<>();
        Set<Long> on = new LinkedHashSet<>();
        try (DirectoryStream<Path> procs = Files.newDirectoryStream(Path.of("/proc"), "[0-9]*")) {
            for (Path p : procs) {
                long pid = Long.parseLong(p.getFileName().toString());
                long parent = parent(p);
                if (pid == self || parent < 0)
                    continue;
                children.computeIfAbsent(parent, k -> new ArrayList<>()).add(pid);
                if (names(p.resolve("environ"), mark))
                    on.add(pid);
            }
        } catch (IOException e) {
            // No /proc: the program is all there is to end.
        }
        Set<Long> seen = new HashSet<>();
        Deque<Long> from = new ArrayDeque<>(List.of(program.pid()));
        while (!from.isEmpty()) {
            long p = from.pop();
            if (seen.add(p))
                for (long c : children.getOrDefault(p, List.of())) {
                    on.add(c);
                    from.push(c);
                }
        }
        on.remove(program.pid());
        List<ProcessHandle> hs = new ArrayList<>();
        for (long pid : on)
            ProcessHandle.of(pid).ifPresent(hs::add);
        return hs;
    }

    /** The parent of the process at /proc/PID, or -1 when it is gone. */
    private static long parent(Path proc) {
        try {
            String stat = Files.readString(proc.resolve("stat"), StandardCharsets.ISO_8859_1);
            return Long.parseLong(stat.substring(stat.lastIndexOf(')') + 2).split(" ", 3)[1]);
        } catch (IOException | RuntimeException e) {
            return -1;
        }
    }

    /** Whether the environment file holds mark (its first variable included). */
    private static boolean names(Path environ, byte[] mark) {
        try {
            byte[] env = Files.readAllBytes(environ);
            byte[] all = new byte[env.length + 1];
            System.arraycopy(env, 0, all, 1, env.length);
            return indexOf(all, mark) >= 0;
        } catch (IOException e) {
            return false;   // gone, or another user's
        }
    }

    private static int indexOf(byte[] in, byte[] what) {
        outer:
        for (int i = 0; i + what.length <= in.length; i++) {
            for (int j = 0; j < what.length; j++)
                if (in[i + j] != what[j])
                    continue outer;
            return i;
        }
        return -1;
    }

    /** Alive and not a zombie waiting for its parent (which may never come). */
    private static boolean running(ProcessHandle h) {
        if (!h.isAlive())
            return false;
        try {
            String stat = Files.readString(Path.of("/proc/" + h.pid() + "/stat"), StandardCharsets.ISO_8859_1);
            return stat.charAt(stat.lastIndexOf(')') + 2) != 'Z';
        } catch (IOException | RuntimeException e) {
            return false;
        }
    }
}
