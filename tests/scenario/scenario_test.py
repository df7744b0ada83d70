#!/usr/bin/env python3
"""run-board --scenario against board_program: every step kind holds in
one scenario and fails, with its message and line, in one of its own;
the run's status, its step lines and its JUnit report; and every file
that must be refused gets status 2 and its line before any program
starts.

usage: scenario_test.py RUN_BOARD BOARD_PROGRAM
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ET

RUN_BOARD, PROGRAM = sys.argv[1], sys.argv[2]

# Every step kind, holding.  board_program lights pins 4 to 7, sounds the
# buzzer, shows 1234 and HELLO, writes the LCD's two lines, shows the
# switches on the digits and answers ping with pong.
HOLDS = """\
name: every step kind holds
inputs:
  switches: 0x05
steps:
  - wait-leds: 0xF0
  - expect-lit: "4 5 6 7"
  - expect-buzzer: true
  - expect-segment: 1234
  - expect-dots: HELLO
  - wait-lcd-line1: "Hello, board!"
    timeout: 3s
  - expect-lcd-line2: {matches: "^rea"}
  - wait-digits: 5
  - set-switches: 0x0A
  - wait-digits: 10
    timeout: 500ms
  - set-switch: 0
  - wait-digits: 11
  - write-serial: "ping\\r"
  - wait-serial: pong
  - wait-call: {node: /dev/corelamp, op: write, text: "pins 4 5 6 7 lit", refused: false}
  - delay: 100ms
  - expect-no-refused-call
"""

# (case, program's arguments, steps before the failing one, the failing
# step, what its message holds).  The failing step's line is found in the
# file written.
FAILS = [
    ("expect", [], ["wait-leds: 0xF0"], "expect-leds: 0x0F",
     r"leds: expected 0x0F now; the board showed 0xF0\nlast calls on /dev/corelamp:\n(.*\n)*.*write\(.*\[0f\]"),
    ("wait", [], ['wait-lcd-line1: "Hello, board!"'], "wait-lcd-line1: Goodbye\n    timeout: 300ms",
     r'lcd-line1: expected "Goodbye" within 300 ms; the board showed "Hello, board!"\n\s*last calls on /dev/charpanel'),
    ("wait for a pattern", [], ["wait-dots: HELLO"], "wait-dots: {matches: '^BYE'}\n    timeout: 200ms",
     r'dots: expected a match of /\^BYE/ within 200 ms; the board showed "HELLO"'),
    ("set", ["exit", "3"], ["wait-exit: 3\n    timeout: 5s"], "set-switches: 1",
     r"the program ended with status 3 before this step"),
    ("write-serial", ["exit", "3"], ["wait-exit: 3\n    timeout: 5s"], "write-serial: ping",
     r"the program ended with status 3 before this step"),
    ("delay", ["exit", "3"], ["wait-exit: 3\n    timeout: 5s"], "delay: 10ms",
     r"the program ended with status 3 before this step"),
    ("wait-serial", [], ['write-serial: "pang\\r"'], "wait-serial: pong\n    timeout: 300ms",
     r'serial: expected "pong" within 300 ms; the board showed nothing'),
    ("wait-call", [], ["wait-leds: 0xF0"], "wait-call: {node: /dev/corelamp, op: ioctl}\n    timeout: 200ms",
     r"call: expected a call on /dev/corelamp: ioctl within 200 ms; the board showed 3 calls on /dev/corelamp"),
    ("expect-no-refused-call", ["refuse"], ["wait-call: {node: /dev/charpanel, op: ioctl, refused: true}"],
     "expect-no-refused-call",
     r"call: expected no refused call since the mark now; the board showed 1 refused call\n.*:\n"
     r".*/dev/charpanel ioctl\(.*position 200.*= -1 EINVAL"),
    ("wait-exit", ["exit", "3"], [], "wait-exit: 0",
     r"expected the program to end with status 0; it ended with status 3"),
    ("a wait the program's end cut short", ["exit", "3"], [], "wait-lcd-line1: Bye\n    timeout: 2s",
     r'lcd-line1: expected "Bye" within 2 s.*\n(.*\n)*\s*\(the program ended with status 3\)'),
    ("an expectation after the wait-exit", ["exit", "3"], ["wait-exit: 3\n    timeout: 5s"], "expect-leds: 0x0F",
     r"leds: expected 0x0F now; the board showed 0xF0\n"),
    # A control character in the failure's text: the report still parses, the character escaped.
    ("a pattern with a control character", [], ["wait-dots: HELLO"],
     'wait-dots: {matches: "\\x01"}\n    timeout: 200ms', r'dots: expected a match of /\\x01/ within 200 ms'),
]

# A name no terminal or XML parser should get raw: a control character,
# a noncharacter XML 1.0 forbids, and a sequence that would retitle the
# terminal's window.
ODD_NAME = '"odd \\x01 \\uFFFE \\e]0;retitled\\a name"'
ODD_NAME_IN_XML = "odd \\x01 \\ufffe \\x1b]0;retitled\\x07 name"
ODD_NAME_ON_TERMINAL = "odd \\x01 \ufffe \\x1b]0;retitled\\x07 name"


def run(args, leader=False, **kw):
    """run-board with args; leader: as its session's leader, as setsid -w (a service, a container) runs it."""
    return subprocess.run((["setsid", "-w"] if leader else []) + [RUN_BOARD, "--port", "0"] + args,
                          capture_output=True, text=True, timeout=300, **kw)


def write(d, name, text):
    path = os.path.join(d, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def line_of(text, fragment):
    return text[:text.index(fragment)].count("\n") + 1


class StepsHoldAndFail(unittest.TestCase):
    """One run of every case: each a scenario on a fresh board."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.files = []
        cls.cases = {}
        # One program's arguments per run: the run repeats its command for
        # each scenario, so the cases are grouped by arguments.
        groups = {}
        for case, args, before, failing, message in FAILS:
            text = "name: %s fails\nsteps:\n" % case + "".join("  - %s\n" % b for b in before) \
                + "  - %s\n" % failing
            path = write(d, re.sub(r"\W+", "_", case) + ".yaml", text)
            cls.cases[case] = (path, line_of(text, "  - " + failing), message)
            groups.setdefault(tuple(args), []).append(path)
        groups.setdefault((), []).insert(0, write(d, "holds.yaml", HOLDS))
        odd = write(d, "odd_name.yaml", "name: %s\nsteps:\n  - wait-leds: 0xF0\n" % ODD_NAME)
        groups[()].append(odd)
        # The run ended with the status the wait-exit expected, a step before it and two after:
        # those look at the board as the program left it.
        held = write(d, "exit_held.yaml", "steps:\n  - delay: 10ms\n  - wait-exit: 3\n    timeout: 5s\n"
                     '  - expect-lcd-line1: "Hello, board!"\n  - expect-no-refused-call\n')
        after = write(d, "ended_after.yaml", "steps:\n  - wait-leds: 0xF0\n  - delay: 1500ms\n")
        groups[("exit", "3")] += [held, after]
        cls.runs = {}
        for args, paths in groups.items():
            report = os.path.join(d, "report-%d.xml" % len(cls.runs))
            opts = sum((["--scenario", p] for p in paths), [])
            # The run of every step kind, the serial line's among them, leads its session.
            r = run(opts + ["--junit", report, "--", PROGRAM] + list(args), leader=args == ())
            cases = {tc.get("file"): tc for tc in ET.parse(report).getroot().iter("testcase")}
            cls.runs[args] = (r, ET.parse(report).getroot(), cases)
        cls.testcase = {}
        for r, root, cases in cls.runs.values():
            cls.testcase.update(cases)
        cls.holds, cls.held, cls.after, cls.odd = os.path.join(d, "holds.yaml"), held, after, odd
        cls.leaders = len(groups[()])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_every_step_kind_holds(self):
        tc = self.testcase[self.holds]
        self.assertIsNone(tc.find("failure"), tc.findtext("system-out"))
        out = tc.findtext("system-out")
        # One line per step, in order, each with its line.
        steps = [l for l in HOLDS.splitlines() if l.startswith("  - ")]
        oks = re.findall(r"holds\.yaml:(\d+): ok   (\S+)", out)
        self.assertEqual([k for _, k in oks], [s[4:].split(":")[0] for s in steps])
        self.assertEqual([int(n) for n, _ in oks],
                         [i + 1 for i, l in enumerate(HOLDS.splitlines()) if l.startswith("  - ")])
        self.assertRegex(out, r"holds\.yaml: passed in [0-9.]+ s; ended the program \(status 143\)")

    def test_each_step_kind_fails_with_its_message_and_line(self):
        for case, (path, line, message) in self.cases.items():
            with self.subTest(case):
                failure = self.testcase[path].find("failure")
                self.assertIsNotNone(failure, self.testcase[path].findtext("system-out"))
                self.assertTrue(failure.get("message").startswith("%s:%d: " % (path, line)),
                                failure.get("message"))
                # The message attribute is the failure's first line, whole.
                self.assertEqual(failure.get("message"), failure.text.splitlines()[0])
                self.assertRegex(failure.text, message)
                self.assertIn("%s:%d: FAIL " % (path, line), self.testcase[path].findtext("system-out"))

    def test_the_programs_end(self):
        self.assertIsNone(self.testcase[self.held].find("failure"))
        failure = self.testcase[self.after].find("failure")
        self.assertIsNotNone(failure)
        self.assertIn("the program ended by itself with status 3 after the last step held",
                      failure.get("message"))

    def test_a_run_that_leads_its_session_holds_the_serial_line_to_its_end(self):
        # Its far end never became the session's terminal: no hang-up when a board goes.
        r, root, cases = self.runs[()]
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(len(cases), self.leaders)
        self.assertIsNone(cases[self.holds].find("failure"))
        held = sum(1 for tc in cases.values() if tc.find("failure") is None)
        self.assertIn("%d of %d scenarios held" % (held, len(cases)), r.stderr)

    def test_a_name_is_shown_escaped_on_the_terminal_and_in_the_report(self):
        r, _, cases = self.runs[()]
        self.assertEqual(cases[self.odd].get("name"), ODD_NAME_IN_XML)
        self.assertIn("scenario %s: %s\n" % (self.odd, ODD_NAME_ON_TERMINAL), r.stderr)
        self.assertIsNone(re.search(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]", r.stderr), r.stderr)

    def test_status_and_report(self):
        for args, (r, root, cases) in self.runs.items():
            with self.subTest(args=args):
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                suite = root.find("testsuite")
                failed = sum(1 for tc in cases.values() if tc.find("failure") is not None)
                self.assertEqual(suite.get("tests"), str(len(cases)))
                self.assertEqual(suite.get("failures"), str(failed))
                self.assertEqual(root.get("failures"), str(failed))
                for tc in cases.values():
                    self.assertTrue(tc.get("name"))
                    self.assertGreaterEqual(float(tc.get("time")), 0)
        # The same lines on standard error as in the report.
        r, _, cases = self.runs[()]
        self.assertIn(cases[self.holds].findtext("system-out").strip().splitlines()[0], r.stderr)

    def test_a_run_whose_steps_all_hold_is_status_0(self):
        with tempfile.TemporaryDirectory() as d:
            r = run(["--scenario", write(d, "a.yaml", HOLDS), "--scenario", write(d, "b.yaml", HOLDS),
                     "--", PROGRAM])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("2 of 2 scenarios held", r.stderr)
            self.assertGreaterEqual(float(re.search(r"ok   delay 100ms \(([0-9.]+) s\)", r.stderr)[1]), 0.1)


def ended(pid):
    """Whether the process has ended (a zombie not yet reaped counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class RunEndings(unittest.TestCase):
    """However a run ends, its report is whole or what was there stays, and its status says how."""

    def test_a_run_stopped_by_sigterm_holds_its_port_and_writes_its_report(self):
        with tempfile.TemporaryDirectory() as d:
            files = [write(d, "first.yaml", "steps:\n  - wait-leds: 0xF0\n"),
                     write(d, "long.yaml", "steps:\n  - wait-leds: 0xF0\n  - delay: 60s\n"),
                     write(d, "never.yaml", "steps:\n  - wait-leds: 0xF0\n")]
            report = os.path.join(d, "r.xml")
            p = subprocess.Popen([RUN_BOARD, "--port", "0"] + sum((["--scenario", f] for f in files), [])
                                 + ["--junit", report, "--", PROGRAM], stderr=subprocess.PIPE, text=True)
            pages, squatted, done = [], [], threading.Event()

            def squat(port):
                # Another user's loop, binding the page's port whenever it is free.
                while not done.is_set():
                    s = socket.socket()
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    try:
                        s.bind(("127.0.0.1", port))
                        s.listen()
                        squatted.append(s)
                        return
                    except OSError:
                        s.close()
                    time.sleep(0.0002)

            lines = []
            for line in p.stderr:
                lines.append(line)
                m = re.search(r"watch it at (http://127\.0\.0\.1:(\d+)/\S+)", line)
                if m:
                    pages.append(m[1])
                    if len(pages) == 1:
                        threading.Thread(target=squat, args=(int(m[2]),), daemon=True).start()
                if "long.yaml:3: ok" in line or "long.yaml:2: ok" in line:
                    break
            done.set()  # the run ends now, and its key with it
            p.send_signal(signal.SIGTERM)
            rest = p.communicate(timeout=60)[1]
            for s in squatted:
                s.close()
            self.assertEqual(p.returncode, 128 + signal.SIGTERM, "".join(lines) + rest)
            self.assertEqual(squatted, [], "the page's port was free during the run")
            self.assertEqual(len(pages), 2, "".join(lines))
            self.assertEqual(pages[0], pages[1], "the next board at the same page")
            cases = {tc.get("file"): tc for tc in ET.parse(report).getroot().iter("testcase")}
            self.assertEqual(list(cases), files)
            self.assertEqual([c.tag for c in cases[files[0]]], ["system-out"])
            error = cases[files[1]].find("error")
            self.assertEqual(error.get("message"), "the run was stopped by a signal")
            self.assertIn("long.yaml:2: ok   wait-leds", cases[files[1]].findtext("system-out"))
            self.assertEqual(cases[files[2]].find("skipped").get("message"), "not run: the run was stopped by a signal")
            suite = ET.parse(report).getroot().find("testsuite")
            self.assertEqual([suite.get(k) for k in ("tests", "failures", "errors", "skipped")], ["3", "0", "1", "1"])

    def test_a_file_that_does_not_load_leaves_a_report_that_says_so(self):
        with tempfile.TemporaryDirectory() as d:
            good = write(d, "good.yaml", "steps:\n  - delay: 1ms\n")
            typo = write(d, "typo.yaml", "steps:\n  - wait-ledz: 1\n")
            report = write(d, "r.xml", "<testsuites><testsuite tests='1'/></testsuites>")  # an old run's
            r = run(["--scenario", good, "--scenario", typo, "--junit", report, "--", "true"])
            self.assertEqual(r.returncode, 2, r.stderr)
            cases = {tc.get("file"): tc for tc in ET.parse(report).getroot().iter("testcase")}
            self.assertRegex(cases[typo].find("error").get("message"),
                             r"^does not load: %s:2: unknown step 'wait-ledz'" % re.escape(typo))
            self.assertEqual(cases[good].find("skipped").get("message"), "not run: a file of the run does not load")

    def test_a_port_taken_is_status_125_and_the_report_says_why(self):
        with tempfile.TemporaryDirectory() as d, socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            good = write(d, "good.yaml", "steps:\n  - delay: 1ms\n")
            report = os.path.join(d, "r.xml")
            r = subprocess.run([RUN_BOARD, "--port", str(port), "--scenario", good, "--junit", report, "--", "true"],
                               capture_output=True, text=True, timeout=60)
            why = "port %d is taken; name another with --port, or --port 0 for any free one" % port
            self.assertEqual((r.returncode, r.stderr), (125, "run-board: %s\n" % why))
            error = ET.parse(report).getroot().find("testsuite/testcase/error")
            self.assertEqual(error.get("message"), "not run: " + why)

    def test_every_process_the_program_left_on_the_board_is_ended(self):
        with tempfile.TemporaryDirectory() as d:
            pid = os.path.join(d, "pid")
            left = "setsid sleep 77 >/dev/null 2>&1 & echo $! > %s; " % pid
            wait = write(d, "wait.yaml", "steps:\n  - delay: 200ms\n")
            # A scenario's, and a plain run's once its program ended.
            for args, command, says in [
                (["--scenario", wait], left + "exec sleep 100",
                 "passed in [0-9.]+ s; ended the program \\(status 143\\) and 1 process it left on the board\n"),
                ([], left + "sleep 0.2", "run-board: ended 1 process the program left on the board\n"),
            ]:
                with self.subTest(args=args):
                    r = run(args + ["--", "sh", "-c", command])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(pid) as f:
                        self.assertTrue(ended(int(f.read())), "sleep 77 left running")
                    self.assertRegex(r.stderr, says)


# (file, its text, the line refused, what the refusal says)
REFUSED = [
    ("unknown_step.yaml", "steps:\n  - wait-leds: 0xF0\n  - wait-ledz: 0xF0\n", 3, "unknown step 'wait-ledz'"),
    ("unknown_key.yaml", "name: x\nstpes:\n  - delay: 1s\n", 2, "unknown key 'stpes'"),
    ("unknown_input.yaml", "inputs:\n  switches: 1\n  volume: 3\nsteps:\n  - delay: 1s\n", 3,
     "unknown input 'volume'"),
    ("step_key.yaml", "steps:\n  - set-switches: 1\n    timeout: 1s\n", 3, "set-switches takes no timeout"),
    ("expect_key.yaml", "steps:\n  - expect-leds: 0xF0\n    timeout: 1s\n", 3, "expect-leds takes no timeout"),
    ("no_serial_text.yaml", "steps:\n  - write-serial: \"ping\\r\"\n  - wait-serial: \"\"\n", 3,
     "wait-serial takes some text to wait for, not none"),
    ("wrong_type.yaml", "steps:\n  - set-switches: five\n", 2, "switches takes a number from 0 to 255"),
    ("wrong_type_text.yaml", "steps:\n  - delay: 1s\n  - wait-lcd-line1: [a, b]\n", 3, "takes text"),
    ("out_of_range.yaml", "steps:\n  - set-heading: 360\n", 2, "heading takes a number from 0 to 359"),
    # Expectations that could never hold: each output's values beyond what it shows.
    ("leds_never.yaml", "steps:\n  - delay: 1ms\n  - wait-leds: 0x1FF\n", 3, "leds shows 0x00 to 0xFF, never 0x1FF"),
    ("switches_never.yaml", "steps:\n  - expect-switches: 256\n", 2, "switches shows 0x00 to 0xFF, never 0x100"),
    ("distance_never.yaml", "steps:\n  - wait-distance: 201\n", 2, "distance shows 0 to 200, never 201"),
    ("heading_never.yaml", "steps:\n  - wait-heading: -1\n", 2, "heading shows 0 to 359, never -1"),
    ("cursor_never.yaml", "steps:\n  - wait-lcd-cursor: 80\n", 2, "lcd-cursor shows 0 to 79, never 80"),
    ("lcd_long.yaml", "steps:\n  - wait-lcd-line1: 0123456789abcdefg\n", 2,
     "lcd-line1 shows its 16 columns, never 17 characters"),
    ("lcd_blanks.yaml", "steps:\n  - wait-lcd-line2: \"ready   \"\n", 2,
     'lcd-line2 shows its columns with trailing blanks left out: "ready"'),
    ("lcd_cell.yaml", "steps:\n  - wait-lcd-line1: \"caf\u00e9\"\n", 2, "lcd-line1 shows printable ASCII"),
    ("dots_long.yaml", "steps:\n  - wait-dots: %s\n" % ("\u00e9" * 33), 2,
     "dots shows at most 64 bytes of text (UTF-8), never 66"),
    ("words_never.yaml", "steps:\n  - expect-words: \"0031 FFD2 0107 03e8 8000\"\n", 2,
     "words shows five words of four lowercase hex digits"),
    ("negative.yaml", "steps:\n  - wait-leds: 1\n    timeout: -200ms\n", 3, "never negative"),
    ("unitless.yaml", "steps:\n  - delay: 200\n", 2, "needs its unit"),
    ("unknown_unit.yaml", "steps:\n  - delay: 2d\n", 2, "not a duration"),
    ("over_a_day.yaml", "steps:\n  - delay: 25h\n", 2, "25h is over 24 h"),
    ("bad_pattern.yaml", "steps:\n  - wait-dots: {matches: '(x'}\n", 2, "not a pattern"),
    ("class.yaml", "steps:\n  - set-switches: !!javax.script.ScriptEngineManager "
     "[!!java.net.URLClassLoader [[!!java.net.URL [\"http://127.0.0.1/\"]]]]\n", 2,
     "asks for a Java class; a scenario builds none"),
    ("bomb.yaml", "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n"
     + "".join("%s: &%s [%s]\n" % (c, c, ", ".join(["*" + p] * 9)) for p, c in zip("abcdefgh", "bcdefghi"))
     + "steps:\n  - delay: 1s\n", 3, "more than 16 aliases"),
    ("self.yaml", "steps: &s\n  - *s\n", 2, "inside what it names"),
    # A text of 500,000 bytes named 25,000 times: refused at the alias that passes 1 Mi characters.
    ("text_bomb.yaml", "name: &a \"%s\"\nsteps:\n" % ("x" * 500000) + "  - write-serial: *a\n" * 25000, 4,
     "the file makes more than 1 Mi characters of text, each alias counted as the text it names"),
    # The top mapping and steps: are two levels; 16 compose (and are then no step), 17 do not.
    ("deep16.yaml", "steps:\n  - " + "[" * 14 + "]" * 14 + "\n", 2, "a step is '- STEP: ARGUMENT'"),
    ("deep17.yaml", "steps:\n  - " + "[" * 15 + "]" * 15 + "\n", 2, "nested deeper than 16"),
    ("not_yaml.yaml", "steps:\n  - delay: 1s\n bad: [\n", 3, "not YAML"),
    ("empty.yaml", "", 1, "an empty file"),
    # Valid steps past the size limit: refused at the line the limit falls in.
    ("large.yaml", "steps:\n" + "  - delay: 1ms\n" * 80000, ("steps:\n" + "  - delay: 1ms\n" * 80000)[:1 << 20].count("\n") + 1,
     "larger than 1 MiB"),
]


# Files that load, each at a limit of the refusals above.
SMALL = "steps:\n  - delay: 1ms\n"
LOADS = [
    ("good.yaml", SMALL),
    ("one_mib.yaml", SMALL + "#" + "x" * ((1 << 20) - len(SMALL) - 2) + "\n"),
    ("at_the_bounds.yaml", "steps:\n  - expect-leds: 0xFF\n  - expect-switches: 0\n  - expect-distance: 200\n"
     "  - expect-heading: 359\n  - expect-lcd-cursor: 79\n  - expect-lcd-line1: 0123456789abcdef\n"
     "  - expect-lcd-line2: \"  \u00b7 ~\"\n  - expect-dots: %s\n  - expect-words: \"0031 ffd2 0107 03e8 8000\"\n"
     "  - expect-segment: -2147483648\n  - expect-digits: none\n  - delay: 24h\n"
     # 64 bytes that are no UTF-8 show as 64 U+FFFD.
     "  - wait-dots: %s\n" % ("\u00e9" * 32, "\ufffd" * 64)),
]


class FilesRefused(unittest.TestCase):
    def test_each_is_refused_with_its_line_before_any_program_starts(self):
        self.assertEqual(len(LOADS[1][1]), 1 << 20)
        with tempfile.TemporaryDirectory() as d:
            mark = os.path.join(d, "started")
            paths = [write(d, name, text) for name, text in LOADS]
            paths += [write(d, name, text) for name, text, _, _ in REFUSED]
            r = run(sum((["--scenario", p] for p in paths), []) + ["--", "sh", "-c", "touch " + mark])
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertFalse(os.path.exists(mark), "a program started")
            for name, _ in LOADS:
                self.assertNotIn(name, r.stderr)
            for name, _, line, why in REFUSED:
                with self.subTest(name):
                    self.assertRegex(r.stderr, r"(?m)^run-board: %s:%d: .*%s" % (
                        re.escape(os.path.join(d, name)), line, re.escape(why)))

    def test_options(self):
        for args, why in [
            (["--junit", "r.xml", "--", "true"], "--junit reports on scenarios"),
            (["--scenario"], "--scenario takes a scenario file"),
            (["--stay", "--scenario", "x.yaml", "--", "true"], "--stay keeps one program's page up"),
            (["--scenario", "/nonexistent/x.yaml", "--", "true"], "/nonexistent/x.yaml: no such file"),
        ]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(why, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
