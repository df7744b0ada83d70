package fakeboard.runner;

import static fakeboard.runner.CommandLine.NAME;

import fakeboard.NullModem;
import fakeboard.page.PageServer;
import fakeboard.page.ScenarioView;
import fakeboard.scenario.Escaped;
import fakeboard.scenario.JUnitReport;
import fakeboard.scenario.JUnitReport.Result;
import fakeboard.scenario.NotAScenario;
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

/**
 * The scenarios of one run, one after another, each on a fresh board with
 * its own run of the command: its inputs set before the program starts,
 * its steps checked, then the board's processes ended as kill would
 * (BoardProcesses). Status 0 when every scenario held, 1 when one failed;
 * every file is loaded first, and one that does not load is status 2
 * before any program starts.
 *
 * The report (--junit) is written once, whole, however the run ends: with
 * every scenario that ran; a file that does not load as an error, the
 * others as skipped; a run that could not start (a port taken, no such
 * command) with each scenario an error saying why; a run stopped by a
 * signal with the scenario it stopped as an error, those it never began
 * as skipped.
 */
final class Scenarios {
    /** How long a page that watches gets, at most, to show how a scenario ended. */
    private static final long PAGE_LOOK_MS = 1000;
    static final String STOPPED = "the run was stopped by a signal";

    private final CommandLine line;
    private final OutputFile report;
    private final Instant began = Instant.now();
    private final List<Scenario> scenarios = new ArrayList<>();
    private final List<JUnitReport.Case> cases = new ArrayList<>();
    /** The scenario running now and its run, for a report written while it runs. */
    private ScenarioRun running;
    private boolean reported;

    /** The run's scenario files; report: the report's file, or null for none. */
    Scenarios(CommandLine line, OutputFile report) {
        this.line = line;
        this.report = report;
    }

    /**
     * Loads every file, showing each refusal in one line; false when one
     * was refused (the report says so: those files as errors, the others
     * as skipped).
     */
    boolean load() {
        List<JUnitReport.Case> refused = new ArrayList<>();
        for (String f : line.scenarios()) {
            try {
                scenarios.add(ScenarioFile.load(f));
            } catch (NotAScenario e) {
                System.err.println(NAME + ": " + Escaped.forTerminal(e.getMessage()));
                refused.add(new JUnitReport.Case(nameOf(f), f, 0, List.of(), Result.ERROR,
                        "does not load: " + e.getMessage()));
            }
        }
        if (refused.isEmpty())
            return true;
        List<JUnitReport.Case> all = new ArrayList<>(refused);
        for (Scenario s : scenarios)
            all.add(notRun(s, Result.SKIPPED, "not run: " + (refused.size() == 1 ? "a file of the run does"
                    : "files of the run do") + " not load"));
        writeReport(all);
        return false;
    }

    /** The scenario's name when its file gives none (or does not load). */
    private static String nameOf(String file) {
        String base = file.substring(file.lastIndexOf('/') + 1);
        return base.replaceFirst("\\.ya?ml$", "");
    }

    private static JUnitReport.Case notRun(Scenario s, Result how, String why) {
        return new JUnitReport.Case(s.name(), s.file(), 0, List.of(), how, why);
    }

    /**
     * The run ends before its scenarios did, for why (a signal, a port
     * taken, a command that cannot run): the report holds those that
     * ended, the one running as an error, those never begun as skipped;
     * when none had begun, each as an error saying why.
     */
    synchronized void stopped(String why) {
        List<JUnitReport.Case> all = new ArrayList<>(cases);
        int next = cases.size();
        boolean begun = running != null || next > 0;
        if (running != null && next < scenarios.size()) {
            Scenario s = scenarios.get(next++);
            all.add(new JUnitReport.Case(s.name(), s.file(), running.seconds(), running.lines(), Result.ERROR,
                    why));
        }
        for (int i = next; i < scenarios.size(); i++)
            all.add(notRun(scenarios.get(i), begun ? Result.SKIPPED : Result.ERROR, "not run: " + why));
        writeReport(all);
    }

    /** The report, once; a report that cannot be written is said in one line. */
    private synchronized void writeReport(List<JUnitReport.Case> all) {
        if (report == null || reported)
            return;
        reported = true;
        try {
            JUnitReport.write(report.stream(), "scenarios", began, all);
            report.finish();
        } catch (IOException e) {
            report.close();
            System.err.println(NAME + ": " + Escaped.forTerminal("cannot write the report to " + line.junit() + ": "
                    + e.getMessage()));
        }
    }

    /** Runs each scenario on a board of its own shown on the run's page: the run's status. */
    int run(PageServer server, String page, PrintStream trace, Path located)
            throws IOException, InterruptedException, SetupFault {
        int failed = 0;
        for (int i = 0; i < scenarios.size(); i++) {
            Scenario s = scenarios.get(i);
            BoardRun board = RunState.board(server, page, trace);
            System.err.println("scenario " + Escaped.forTerminal(s.file() + ": " + s.name()));
            board.banner(line, located);
            JUnitReport.Case c = run(s, board, i + 1, scenarios.size());
            failed += c.result() == Result.PASSED ? 0 : 1;
        }
        writeReport(cases());
        if (scenarios.size() > 1)
            System.err.println(scenarios.size() - failed + " of " + scenarios.size() + " scenarios held");
        return failed == 0 ? 0 : 1;
    }

    private synchronized List<JUnitReport.Case> cases() {
        return List.copyOf(cases);
    }

    private synchronized void began(ScenarioRun run) {
        running = run;
    }

    private synchronized void ended(JUnitReport.Case c) {
        running = null;
        cases.add(c);
    }

    /** Scenario number (from 1) of the run's of, on board; its page shows the steps as they run. */
    private JUnitReport.Case run(Scenario s, BoardRun board, int number, int of)
            throws IOException, InterruptedException, SetupFault {
        try (BoardRun b = board) {
            Board api = new Board(PanelHome.open(b.panelFile, b.callsFile, b.cable.end(NullModem.APP),
                    b.cable.end(NullModem.FAR)));
            ScenarioRun run = new ScenarioRun(s, api, System.err);
            began(run);
            ScenarioView view = new ScenarioView(s.file(), s.name(), number, of,
                    s.steps().stream().map(t -> new ScenarioView.StepTitle(t.line(), t.title())).toList());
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
            Process p = RunState.start(b, line);
            String failure = run.steps(p);
            boolean stepFailed = failure != null;
            boolean byItself = !p.isAlive();
            BoardProcesses.Ended ended = BoardProcesses.end(p, b.panelFile);
            String end = ended.says(byItself);
            if (byItself && failure == null && ended.status() != 0 && !run.exitExpected())
                failure = s.file() + ": the program ended by itself with status " + ended.status()
                        + " after the last step held";
            b.ended();
            api.close();
            String ending = failure == null ? "passed" : stepFailed ? "failed"
                    : "failed: " + failure.substring(s.file().length() + 2);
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
            JUnitReport.Case c = JUnitReport.Case.ran(s, run.seconds(), run.lines(), failure);
            ended(c);
            return c;
        }
    }
}
