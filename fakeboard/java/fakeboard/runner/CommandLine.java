package fakeboard.runner;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * What the person asked the runner for: its options and the command to
 * run. A wrong command line ends the runner with status 2, --help with 0.
 *
 * @param trace null for no trace, "" for standard error, else a file
 * @param scenarios the scenario files, in the order given
 * @param junit where the scenarios' report goes, or null
 * @param record where the recording from the page goes, or null
 */
record CommandLine(String preload, int port, boolean portGiven, boolean stay, String trace,
        List<String> scenarios, String junit, String record, List<String> command) {
    private static final int DEFAULT_PORT = 8320;

    /** The name the messages go by: the command the person typed. */
    static final String NAME = name();

    private static String name() {
        String n = System.getenv("BOARD_RUNNER");
        return n == null || n.isEmpty() ? "run-board" : n;
    }

    /**
     * The runner as a command that runs it again from where the person ran
     * it: as ./dev.sh board names it, else as the run-board script was
     * started (BOARD_RUNNER_PATH, its $0), by its bare name when PATH finds
     * that same file.
     */
    static final String RUNNER = runner();

    private static String runner() {
        String n = System.getenv("BOARD_RUNNER"), started = System.getenv("BOARD_RUNNER_PATH");
        if (n != null && !n.isEmpty())
            return n;
        if (started == null || started.isEmpty())
            return NAME;
        Path given = Path.of(started), bare = CommandFile.located(given.getFileName().toString());
        try {
            if (bare != null && Files.isSameFile(bare, given))
                return given.getFileName().toString();
        } catch (IOException e) {
            // Not the same file, then.
        }
        return started.contains("/") ? started : "./" + started;
    }

    static CommandLine parse(String[] args) {
        String preload = null;
        int port = DEFAULT_PORT;
        boolean portGiven = false, stay = false;
        int i = 0;
        String trace = null, junit = null, record = null;
        List<String> scenarios = new ArrayList<>();
        for (; i < args.length && args[i].startsWith("--"); i++) {
            if (args[i].equals("--")) {
                i++;
                break;
            }
            if (args[i].equals("--trace") || args[i].startsWith("--trace=")) {
                trace = args[i].equals("--trace") ? "" : args[i].substring("--trace=".length());
                if (args[i].equals("--trace="))
                    usage("--trace= takes a file");
                continue;
            }
            switch (args[i]) {
            case "--preload" -> {
                if (++i == args.length)
                    usage("--preload takes the board's library");
                preload = args[i];
            }
            case "--port" -> {
                port = port(++i < args.length ? args[i] : null);
                portGiven = port != 0;
            }
            case "--stay" -> stay = true;
            case "--scenario" -> {
                if (++i == args.length || args[i].isEmpty())
                    usage("--scenario takes a scenario file");
                scenarios.add(args[i]);
            }
            case "--junit" -> {
                if (++i == args.length || args[i].isEmpty())
                    usage("--junit takes the report's file");
                junit = args[i];
            }
            case "--record" -> {
                if (++i == args.length || args[i].isEmpty())
                    usage("--record takes the file to write the scenario to");
                record = args[i];
            }
            case "--help" -> help();
            case "--version" -> version();
            default -> usage("no option " + args[i]);
            }
        }
        List<String> command = Arrays.asList(args).subList(Math.min(i, args.length), args.length);
        if (preload == null || command.isEmpty())
            usage("no command to run on the board");
        if (stay && !scenarios.isEmpty())
            usage("--stay keeps one program's page up; with --scenario each board ends with its scenario");
        if (junit != null && scenarios.isEmpty())
            usage("--junit reports on scenarios: give one with --scenario FILE");
        if (record != null && !scenarios.isEmpty())
            usage("--record writes what a person does on the page; a scenario sets the inputs itself");
        return new CommandLine(preload, port, portGiven, stay, trace, List.copyOf(scenarios), junit, record,
                command);
    }

    private static void usage(String why) {
        System.err.println(NAME + ": " + why + "; usage: " + NAME
                + " [--port N] [--stay] [--trace[=FILE]] [--scenario FILE]... [--junit FILE] [--record FILE]"
                + " [--] COMMAND...");
        System.exit(2);
    }

    private static void help() {
        System.out.println("usage: " + NAME + " [--port N] [--stay] [--trace[=FILE]] [--scenario FILE]..."
                + " [--junit FILE] [--record FILE] [--] COMMAND...\n"
                + "Runs COMMAND on the virtual board and serves its page on 127.0.0.1.\n"
                + "  --port N          the page's port (it refuses to start when N is taken);\n"
                + "                    0: any free port; without it 8320, or any free one\n"
                + "  --stay            keep the page up after the program ends, until Ctrl-C\n"
                + "  --trace[=FILE]    every call on a board node or the serial port, one line\n"
                + "                    each, on standard error or into FILE\n"
                + "  --scenario FILE   run COMMAND once for each scenario file, on a fresh board,\n"
                + "                    and check its steps; status 0 when every step held,\n"
                + "                    1 when one failed, 2 for a file that does not load\n"
                + "  --junit FILE      write the scenarios' outcome as a JUnit XML report\n"
                + "  --record FILE     write what is done on the page, and what the board shows\n"
                + "                    after it, as a scenario that replays it, when COMMAND ends\n"
                + "  --version         print the version and end\n"
                + "Without --scenario the status is COMMAND's. Either way: 2 for a wrong command\n"
                + "line, 125 for a fault of the runner's own (a port taken, a file it cannot\n"
                + "write), 126 for a COMMAND that is no program, 127 for one not found, and 128\n"
                + "and the signal's number for a run stopped by a signal.");
        System.exit(0);
    }

    /** The version its jar's manifest carries: the project's one number. */
    private static void version() {
        System.out.println(NAME + " " + CommandLine.class.getPackage().getImplementationVersion());
        System.exit(0);
    }

    /** The port --port names: 0 to 65535, 0 meaning any free one. */
    private static int port(String s) {
        if (s == null)
            usage("--port takes a port number (0 for any free one)");
        if (s.matches("[0-9]{1,5}") && Integer.parseInt(s) <= 65535)
            return Integer.parseInt(s);
        usage("--port takes a port number from 0 to 65535, not \"" + s + "\"");
        return -1;
    }
}
