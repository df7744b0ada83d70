package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.NullModem;
import fakeboard.page.ScenarioView;
import fakeboard.scenario.JUnitReport;
import fakeboard.scenario.Scenario;
import fakeboard.scenario.ScenarioFile;
import fakeboard.scenario.ScenarioRun;
import fakeboard.testing.Board;
import fakeboard.testing.PanelHome;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;

/**
 * The scenarios of one run, one after another, each on a fresh board with
 * its own run of the command: its inputs set before the program starts,
 * its steps checked, then the program ended as kill would (SIGTERM; SIGKILL
 * when it has not ended 5 s later). Status 0 when every scenario held, 1
 * when one failed; every file is loaded first, and one that does not load
 * is status 2 before any program starts.
 */
final class Scenarios {
    /** How long a program has to end once asked to. */
    private static final long END_NS = TimeUnit.SECONDS.toNanos(5);
    /** The page looks every 100 ms. */
    private static final long PAGE_LOOK_MS = 1000;

    private final CommandLine line;
    private final String key;
    private final PrintStream trace;
    private final OutputFile report;

    Scenarios(CommandLine line, String key, PrintStream trace, OutputFile report) {
        this.line = line;
        this.key = key;
        this.trace = trace;
        this.report = report;
    }

    /** Every file's scenario; status 2 after every refusal is shown, one line each. */
    static List<Scenario> load(List<String> files) {
        List<Scenario> out = new ArrayList<>();
        boolean refused = false;
        for (String f : files) {
            try {
                out.add(ScenarioFile.load(f));
            } catch (ScenarioFile.Refused e) {
                System.err.println(NAME + ": " + e.getMessage());
                refused = true;
            }
        }
        if (refused)
            System.exit(2);
        return out;
    }

    /** Runs each scenario: the run's status. */
    int run(List<Scenario> scenarios, Path located) throws IOException, InterruptedException {
        Instant began = Instant.now();
        List<JUnitReport.Case> cases = new ArrayList<>();
        int port = line.port(), failed = 0;
        boolean only = line.portGiven();
        for (int i = 0; i < scenarios.size(); i++) {
            Scenario s = scenarios.get(i);
            BoardRun board = VirtualBoard.board(key, port, only, trace);
            // The next board's page where this one's was, when that port is free again.
            port = board.port;
            only = false;
            System.err.println("scenario " + s.file() + ": " + s.name());
            VirtualBoard.banner(board, line, located);
            JUnitReport.Case c = run(s, board, i + 1, scenarios.size());
            failed += c.failure() == null ? 0 : 1;
            cases.add(c);
        }
        if (report != null) {
            try (OutputFile out = report) {
                JUnitReport.write(out.stream(), "scenarios", began, cases);
                out.finish();
            }
        }
        if (scenarios.size() > 1)
            System.err.println(scenarios.size() - failed + " of " + scenarios.size() + " scenarios held");
        return failed == 0 ? 0 : 1;
    }

    /** Scenario number (from 1) of the run's of, on board; its page shows the steps as they run. */
    private JUnitReport.Case run(Scenario s, BoardRun board, int number, int of)
            throws IOException, InterruptedException {
        try (BoardRun b = board) {
            Board api = new Board(PanelHome.open(b.panelFile, b.callsFile, b.cable.end(NullModem.APP),
                    b.cable.end(NullModem.FAR)));
            ScenarioRun run = new ScenarioRun(s, api, System.err);
            ScenarioView view = new ScenarioView(s.file(), s.name(), number, of,
                    s.steps().stream().map(t -> new ScenarioView.Step(t.line(), t.title())).toList());
            b.server.showScenario(view);
            run.watch(new ScenarioRun.Watcher() {
                @Override
                public void started(int step) {
                    view.started(step);
                }

                @Override
                public void ended(int step, String failure, double seconds) {
                    view.ended(step, failure == null, failure, seconds);
                }
            });
            run.prepare();
            Process p = VirtualBoard.start(b, line);
            String failure = run.steps(p);
            boolean stepFailed = failure != null;
            String end;
            if (p.isAlive()) {
                p.destroy();
                if (!p.waitFor(END_NS, TimeUnit.NANOSECONDS)) {
                    p.destroyForcibly();
                    p.waitFor();
                    end = "killed the program, which had not ended 5 s after SIGTERM (status " + p.exitValue() + ")";
                } else {
                    end = "ended the program (status " + p.exitValue() + ")";
                }
            } else {
                int status = p.exitValue();
                end = "the program ended by itself with status " + status;
                if (failure == null && status != 0 && !run.exitExpected())
                    failure = s.file() + ": " + end + " after the last step held";
            }
            b.ended();
            api.close();
            String ending = failure == null ? "passed"
                    : stepFailed ? "failed" : "failed: " + end + " after the last step held";
            // Whatever the steps saw, a program that spoilt the board's files fails.
            String damage = b.damage();
            if (damage != null) {
                String why = "the board's files were damaged: " + damage;
                failure = failure == null ? s.file() + ": " + why : failure + "\n" + why;
                ending = "failed: " + why;
                run.show(s.file() + ": " + why);
            }
            view.finished(ending);
            // A page that watches gets to show how it ended before the board goes.
            view.awaitLook(PAGE_LOOK_MS);
            run.show(s.file() + ": " + (failure == null ? "passed" : "FAILED") + String.format(Locale.ROOT,
                    " in %.3f s; ", run.seconds()) + end);
            return new JUnitReport.Case(s, run.seconds(), List.copyOf(run.lines()), failure);
        }
    }
}
