package fakeboard.testing;

/**
 * Text that a pattern's search reads only until a moment, or until its
 * thread is interrupted: then the next read throws OutOfTime.
 * java.util.regex may take time quadratic in the text (" *ok" over a
 * line of blanks) or beyond any bound (a pattern that backtracks badly),
 * and a search cannot be stopped otherwise.
 */
final class TimedText implements CharSequence {
    /** Reads between two looks at the clock: a look costs some 20 ns, a read 1. */
    private static final int READS_A_LOOK = 4096;

    /** The search read past its moment, or its thread was interrupted. */
    static final class OutOfTime extends RuntimeException {
        private static final long serialVersionUID = 1L;

        OutOfTime() {
            super("out of time", null, false, false);
        }
    }

    private final CharSequence text;
    private final long until;
    private int reads;

    /** text as it is, read until System.nanoTime() reaches until or the thread is interrupted. */
    TimedText(CharSequence text, long until) {
        this.text = text;
        this.until = until;
    }

    @Override
    public char charAt(int index) {
        if (++reads == READS_A_LOOK) {
            reads = 0;
            if (System.nanoTime() - until >= 0 || Thread.currentThread().isInterrupted())
                throw new OutOfTime();
        }
        return text.charAt(index);
    }

    @Override
    public int length() {
        return text.length();
    }

    /** What a match found, read without the clock: its search has ended. */
    @Override
    public CharSequence subSequence(int start, int end) {
        return text.subSequence(start, end);
    }

    @Override
    public String toString() {
        return text.toString();
    }
}
