package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.NullModem;
import fakeboard.page.PageServer;
import fakeboard.page.ScenarioView;
import fakeboard.scenario.Escaped;
import fakeboard.scenario.JUnitReport;
import fakeboard.scenario.Scenario;
import fakeboard.scenario.ScenarioFile;
import fakeboard.scenario.ScenarioRun;
import fakeboard.scenario.Step;
import fakeboard.testing.Board;
import fakeboard.testing.PanelHome;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The scenarios of one run, one after another, each on a fresh board with
 * its own run of the command: its inputs set before the program starts,
 * its steps checked, then the board's processes ended as kill would
 * (BoardProcesses). Status 0 when every scenario held, 1
 * when one failed; every file is loaded first, and one that does not load
 * is status 2 before any program starts.
 */
final class Scenarios {
    /** The page looks every 100 ms. */
    private static final long PAGE_LOOK_MS = 1000;

    private final CommandLine line;
    private final PrintStream trace;
    private final OutputFile report;

    Scenarios(CommandLine line, PrintStream trace, OutputFile report) {
        this.line = line;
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
                System.err.println(NAME + ": " + Escaped.forTerminal(e.getMessage()));
                refused = true;
            }
        }
        if (refused)
            System.exit(2);
        return out;
    }

    /** Runs each scenario on a board of its own shown on the run's page: the run's status. */
    int run(PageServer server, String page, List<Scenario> scenarios, Path located)
            throws IOException, InterruptedException {
        Instant began = Instant.now();
        List<JUnitReport.Case> cases = new ArrayList<>();
        int failed = 0;
        for (int i = 0; i < scenarios.size(); i++) {
            Scenario s = scenarios.get(i);
            BoardRun board = VirtualBoard.board(server, page, trace);
            System.err.println("scenario " + Escaped.forTerminal(s.file() + ": " + s.name()));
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
            boolean byItself = !p.isAlive();
            BoardProcesses.Ended ended = BoardProcesses.end(p, b.panelFile);
            String end = ended.says(byItself);
            if (byItself) {
                List<Step> steps = s.steps();
                boolean checked = steps.get(steps.size() - 1).kind() == Step.Kind.WAIT_EXIT;
                if (failure == null && ended.status() != 0 && !checked)
                    failure = s.file() + ": the program ended by itself with status " + ended.status()
                            + " after the last step held";
            }
            b.ended();
            api.close();
            view.finished(failure == null ? "passed" : stepFailed ? "failed"
                    : "failed: " + failure.substring(s.file().length() + 2));
            // A page that watches gets to show how it ended before the board goes.
            view.awaitLook(PAGE_LOOK_MS);
            run.show(s.file() + ": " + (failure == null ? "passed" : "FAILED") + String.format(Locale.ROOT,
                    " in %.3f s; ", run.seconds()) + end);
            return new JUnitReport.Case(s, run.seconds(), List.copyOf(run.lines()), failure);
        }
    }
}
