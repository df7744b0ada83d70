package fakeboard.testing;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What the app sent on the serial line since the far end was taken, as
 * UTF-8 text decoded as it comes (a character whose bytes two takes
 * split is decoded when the last of them comes); where the serial waits'
 * finds ended; and the searches through the text beyond that.
 */
final class SerialText {
    /** Text kept beyond what the waits found: older text is let go. */
    private static final int KEPT_CHARS = 1 << 20;
    /** What a failed search shows of the text it went through: the end. */
    private static final int SHOWN_CHARS = 120;

    private final CharsetDecoder decoder = StandardCharsets.UTF_8.newDecoder()
            .onMalformedInput(CodingErrorAction.REPLACE).onUnmappableCharacter(CodingErrorAction.REPLACE);
    private ByteBuffer undecoded = ByteBuffer.allocate(0);
    private final StringBuilder text = new StringBuilder();
    /** Where in text the last search's find ended. */
    private int found;

    /** Nothing sent yet, nothing found. */
    void clear() {
        text.setLength(0);
        found = 0;
        undecoded = ByteBuffer.allocate(0);
        decoder.reset();
    }

    /** The bytes that came after those added before. */
    void add(byte[] got) {
        if (got.length == 0)
            return;
        ByteBuffer in = ByteBuffer.allocate(undecoded.remaining() + got.length);
        in.put(undecoded).put(got).flip();
        CharBuffer out = CharBuffer.allocate(in.remaining());
        decoder.decode(in, out, false);
        undecoded = in.slice();
        text.append(out.flip());
        if (text.length() > KEPT_CHARS) {
            int drop = text.length() - KEPT_CHARS;
            text.delete(0, drop);
            found = Math.max(0, found - drop);
        }
    }

    /** All the text kept. */
    String all() {
        return text.toString();
    }

    /** The text after the last find. */
    String unfound() {
        return text.substring(found);
    }

    /**
     * A search for pattern after the last find, until deadline (nanoTime),
     * looked for again as text comes.
     */
    Search search(Pattern pattern, long deadline, long firstBudgetNs) {
        return new Search(pattern, deadline, firstBudgetNs);
    }

    /**
     * One wait's search. A search may take longer than any timeout (a
     * pattern that backtracks badly, or one whose cost grows with the
     * square of the text), so each is cut at the deadline; and so that
     * searches through text still arriving do not spend the time that one
     * through the whole text needs, each is first given its first budget,
     * then twice as long as the last one cut.
     */
    final class Search {
        private final Pattern pattern;
        private final long deadline;
        private long budget;
        /** The text the last whole search went through in vain: the same text gives the same answer. */
        private int searchedFrom = -1, searchedTo = -1;
        /** Whether the last search was cut at the deadline. */
        private boolean cut;

        private Search(Pattern pattern, long deadline, long firstBudgetNs) {
            this.pattern = pattern;
            this.deadline = deadline;
            this.budget = firstBudgetNs;
        }

        /** What the pattern matched in the text after the last find, which then ends there; null for no match yet. */
        String next() {
            if (searchedFrom == found && searchedTo == text.length())
                return null;
            long now = System.nanoTime();
            boolean last = deadline - now <= budget;
            Matcher m = pattern.matcher(new TimedText(text, last ? deadline : now + budget))
                    .region(found, text.length());
            try {
                cut = false;
                if (!m.find()) {
                    searchedFrom = found;
                    searchedTo = text.length();
                    return null;
                }
            } catch (TimedText.OutOfTime e) {
                cut = last && !Thread.currentThread().isInterrupted();
                budget *= 2;
                return null;
            }
            found = m.end();
            return m.group();
        }

        /** What a wait that found nothing shows of the text it searched. */
        String shown() {
            String left = text.substring(found);
            String shown = left.isEmpty() ? "nothing new on the line"
                    : Output.quoted(left.length() > SHOWN_CHARS ? left.substring(left.length() - SHOWN_CHARS) : left);
            if (cut)
                shown += " (the end of " + left.length() + " characters, through which the pattern's search did"
                        + " not end in time)";
            return shown;
        }
    }
}
