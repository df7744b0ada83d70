package fakeboard.page;

import fakeboard.CallsFile;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The newest calls of each node, for the page's calls panel; whoever reads
 * the calls file hands them in, and the programs never wait on them. A run
 * of identical calls on a node (a program that polls the switches) is kept
 * as one line with its count and its first and last time, so that it
 * pushes no other call out of view.
 */
public final class RecentCalls {
    private static final int RECENT_LINES = 100, NODES_KEPT = 32;

    /** A run of identical calls: the newest of them, how many, and the first one's time. */
    private static final class Line {
        CallsFile.Call newest;
        long count = 1;
        final long firstNs;

        Line(CallsFile.Call c) {
            newest = c;
            firstNs = c.tNs();
        }

        /** Whether c is the same call again: by the same thread, the same call with the same answer and bytes. */
        boolean same(CallsFile.Call c) {
            return c.pid() == newest.pid() && c.tid() == newest.tid() && c.op().equals(newest.op())
                    && c.err() == newest.err() && c.text().equals(newest.text())
                    && Arrays.equals(c.bytes(), newest.bytes());
        }
    }

    private final Map<String, ArrayDeque<Line>> recent = new LinkedHashMap<>();
    private long callsMissed, newest = -1;
    private volatile Runnable added;

    /** Calls just read, and how many the reader has missed so far. */
    public void add(List<CallsFile.Call> got, long missed) {
        synchronized (this) {
            callsMissed = missed;
            for (CallsFile.Call c : got) {
                ArrayDeque<Line> q = recent.get(c.node());
                if (q == null) {
                    if (recent.size() == NODES_KEPT)
                        continue;
                    recent.put(c.node(), q = new ArrayDeque<>());
                }
                Line last = q.peekLast();
                if (last != null && last.same(c)) {
                    last.newest = c;
                    last.count++;
                } else {
                    if (q.size() == RECENT_LINES)
                        q.removeFirst();
                    q.addLast(new Line(c));
                }
                newest = c.number();
            }
        }
        Runnable r = added;
        if (r != null && !got.isEmpty())
            r.run();
    }

    /** From now on r is told, on the reader's thread, after calls were added; it must not wait. */
    void onAdded(Runnable r) {
        added = r;
    }

    /** The number of the newest call handed in, -1 before the first. */
    synchronized long newest() {
        return newest;
    }

    /** The newest lines on node (null: on any), newest first. */
    private synchronized List<Line> newest(String node) {
        List<Line> out = new ArrayList<>();
        for (Map.Entry<String, ArrayDeque<Line>> e : recent.entrySet())
            if (node == null || e.getKey().equals(node))
                out.addAll(e.getValue());
        out.sort((a, b) -> Long.compare(b.newest.number(), a.newest.number()));
        return out.subList(0, Math.min(out.size(), RECENT_LINES));
    }

    /**
     * The page's calls panel: the nodes called so far and the newest calls,
     * of one node when node is not null, newest first, each with its bytes
     * in hex; a run of identical calls is one line, with its count and
     * the first one's time beside the newest one's.
     */
    synchronized String json(String node) {
        StringBuilder list = new StringBuilder("[");
        for (Line l : newest(node)) {
            CallsFile.Call c = l.newest;
            if (list.length() > 1)
                list.append(',');
            list.append(new Json().field("n", c.number()).field("t", c.tNs() / 1e9).field("count", l.count)
                    .field("first", l.firstNs / 1e9).field("pid", c.pid()).field("tid", c.tid())
                    .field("node", c.node()).field("op", c.op()).field("refused", c.refused())
                    .field("text", c.text()).field("bytes", HexFormat.ofDelimiter(" ").formatHex(c.bytes())));
        }
        StringBuilder names = new StringBuilder("[");
        for (String n : recent.keySet())
            names.append(names.length() > 1 ? "," : "").append(Json.quote(n));
        return "{\"nodes\":" + names + "],\"missed\":" + callsMissed + ",\"calls\":" + list + "]}";
    }
}
