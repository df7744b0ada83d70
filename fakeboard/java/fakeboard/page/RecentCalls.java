package fakeboard.page;

import fakeboard.CallsFile;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The newest calls of each node, for the page's calls panel; whoever reads
 * the calls file hands them in, and the programs never wait on them.
 */
public final class RecentCalls {
    private static final int RECENT_CALLS = 100, NODES_KEPT = 32;
    private final Map<String, ArrayDeque<CallsFile.Call>> recent = new LinkedHashMap<>();
    private long callsMissed;

    /** Calls just read, and how many the reader has missed so far. */
    public synchronized void add(List<CallsFile.Call> got, long missed) {
        callsMissed = missed;
        for (CallsFile.Call c : got) {
            ArrayDeque<CallsFile.Call> q = recent.get(c.node());
            if (q == null) {
                if (recent.size() == NODES_KEPT)
                    continue;
                recent.put(c.node(), q = new ArrayDeque<>());
            }
            if (q.size() == RECENT_CALLS)
                q.removeFirst();
            q.addLast(c);
        }
    }

    /** The newest calls on node (null: on any), newest first. */
    private synchronized List<CallsFile.Call> newest(String node) {
        List<CallsFile.Call> out = new ArrayList<>();
        for (Map.Entry<String, ArrayDeque<CallsFile.Call>> e : recent.entrySet())
            if (node == null || e.getKey().equals(node))
                out.addAll(e.getValue());
        out.sort((a, b) -> Long.compare(b.number(), a.number()));
        return out.subList(0, Math.min(out.size(), RECENT_CALLS));
    }

    /**
     * The page's calls panel: the nodes called so far and the newest calls,
     * of one node when node is not null, newest first, each with its bytes
     * in hex.
     */
    String json(String node) {
        List<String> nodes;
        long missed;
        synchronized (this) {
            nodes = new ArrayList<>(recent.keySet());
            missed = callsMissed;
        }
        StringBuilder list = new StringBuilder("[");
        for (CallsFile.Call c : newest(node)) {
            if (list.length() > 1)
                list.append(',');
            list.append(new Json().field("n", c.number()).field("t", c.tNs() / 1e9).field("pid", c.pid())
                    .field("tid", c.tid()).field("node", c.node()).field("op", c.op())
                    .field("refused", c.refused()).field("text", c.text())
                    .field("bytes", HexFormat.ofDelimiter(" ").formatHex(c.bytes())));
        }
        StringBuilder names = new StringBuilder("[");
        for (String n : nodes)
            names.append(names.length() > 1 ? "," : "").append(Json.quote(n));
        return "{\"nodes\":" + names + "],\"missed\":" + missed + ",\"calls\":" + list + "]}";
    }
}
