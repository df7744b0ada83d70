package fakeboard.scenario;

/** A file that does not load as a scenario: why, and where. */
public final class NotAScenario extends Exception {
    private static final long serialVersionUID = 1L;
    public final String file;
    /** From 1; 0 when the file could not be read at all. */
    public final int line;
    public final String why;

    NotAScenario(String file, int line, String why) {
        super(line > 0 ? file + ":" + line + ": " + why : file + ": " + why);
        this.file = file;
        this.line = line;
        this.why = why;
    }
}
