package fakeboard.runner;

/** Why the run cannot go on, with its status: 125 for the runner's own, 126 or 127 for the command. */
final class SetupFault extends Exception {
    private static final long serialVersionUID = 1L;
    /** Status for a fault of the runner's own (a port taken, a file it cannot write), as env(1)'s. */
    static final int RUNNERS_OWN = 125;
    final int status;

    SetupFault(int status, String why) {
        super(why);
        this.status = status;
    }
}
