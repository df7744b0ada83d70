#!/usr/bin/env python3
"""run-board --record: inputs made through POST /input while a program
runs are written as a scenario that loads, replays against the same
program and passes, and fails against a changed program at the step
where it differs, with that step's line: where an output changed and
where one was left as it was.

usage: record_test.py RUN_BOARD HELD_LOOKER_RUN_BOARD HELLO_BOARD_JAVA PANEL_PROGRAM COUNTER JVM [JVM_ARG...]
(HELD_LOOKER_RUN_BOARD: run-board whose recorder looks at the first frame,
then not until the program has ended.)
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

RUN_BOARD, HELD_LOOKER_RUN_BOARD, HELLO, PANEL_PROGRAM, COUNTER = sys.argv[1:6]
JVM = sys.argv[6:]
# A person's pace: each input holds a while before the next (the JVM's
# HelloBoard looks every 50 ms; the counter, in C, every 10 ms).
PACE_S = 0.4
QUICK_PACE_S = 0.2


def request(page, path, body=None):
    """A request as the page makes it: the key, and for an input the page's origin."""
    port, key = page
    headers = {"X-Board-Key": key}
    if body is not None:
        headers["Origin"] = "http://127.0.0.1:%d" % port
    r = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, headers=headers)
    with urllib.request.urlopen(r, timeout=10) as a:
        return a.read().decode()


def record(path, command, greeting, inputs, pace=PACE_S):
    """Runs the command with --record path, makes the inputs once the board
    shows its greeting, and stops the run as Ctrl-C would; its standard error."""
    # Ctrl-C's signal taken as a terminal's process takes it, though this test's own parent ignored it.
    p = subprocess.Popen([RUN_BOARD, "--port", "0", "--record", path, "--"] + command,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        err = []
        for line in p.stderr:
            err.append(line)
            m = re.search(r"watch it at http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+)", line)
            if m:
                page = (int(m.group(1)), m.group(2))
                break
        else:
            raise AssertionError("no page: " + "".join(err))
        until = time.monotonic() + 60
        while greeting not in request(page, "/state"):
            if time.monotonic() > until:
                raise AssertionError("the board never showed " + greeting)
            time.sleep(0.05)
        time.sleep(pace)
        for i in inputs:
            request(page, "/input", i.encode())
            time.sleep(pace)
        p.send_signal(signal.SIGINT)
        err.append(p.stderr.read())
        p.wait(timeout=30)
        return "".join(err)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stderr.close()


def replaying(path, command, times=1):
    """The replay of the recording against the command, started: times scenarios in one run."""
    return subprocess.Popen([RUN_BOARD, "--port", "0"] + ["--scenario", path] * times + ["--"] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def outcome(replay):
    """A replay's status and standard error, once it has ended."""
    try:
        err = replay.communicate(timeout=90)[1]
    finally:
        if replay.poll() is None:
            replay.kill()
            replay.communicate()
    return replay.returncode, err


def replay(path, command):
    return outcome(replaying(path, command))


def line_of(text, step, after):
    """The line, from 1, of the first step that starts so after the first that starts so."""
    lines = text.split("\n")
    start = next(n for n, l in enumerate(lines) if l.startswith("  - " + after))
    return next(n for n in range(start, len(lines)) if lines[n].startswith("  - " + step)) + 1


class RecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="record-test")
        # A name that would clear a terminal, as a file's name may: shown escaped.
        cls.file = os.path.join(cls.dir, "recorded\x1b[2J.yaml")
        cls.shown = cls.file.replace("\x1b", "\\x1b")
        cls.err = record(cls.file, JVM + [HELLO], "Hello, board!", ["switch=1", "switch=3", "distance=30"])
        with open(cls.file) as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_the_inputs_made_through_the_page_are_recorded_with_their_times(self):
        self.assertIn("3 inputs recorded in " + self.shown, self.err)
        self.assertNotIn("\x1b", self.err)
        sets = re.findall(r"^  - (set-\S+: \S+)  # at (\d+\.\d{3}) s", self.text, re.M)
        self.assertEqual([s for s, _ in sets], ["set-switches: 0x07", "set-switches: 0x0F", "set-distance: 30"],
                         self.text)
        times = [float(t) for _, t in sets]
        self.assertEqual(times, sorted(times))
        self.assertGreaterEqual(times[1] - times[0], PACE_S, self.text)
        # What the program showed after each: the switches on the digits and the LCD.
        for wait in ['wait-digits: 7', 'wait-lcd-line2: "switches 0x0F"']:
            self.assertIn("  - " + wait + "\n    timeout: ", self.text)
        # After the pause, the whole board, the greeting it left as it was too.
        last = self.text[self.text.index("  - set-distance: 30"):]
        self.assertIn('  - expect-lcd-line1: "Hello, board!"\n', last)
        self.assertIn("  - expect-digits: 15\n", last)
        # The obstacle held at 30, whether or not the drift had it there already.
        self.assertIn("  - expect-distance: 30\n", last)
        # The drifting obstacle before it was held, and the turning board, never.
        self.assertNotIn("heading:", self.text[self.text.index("steps:"):])
        self.assertNotIn("distance:", self.text[self.text.index("steps:"):self.text.index("  - set-distance: 30")])

    def test_the_replay_against_the_same_program_passes(self):
        status, err = replay(self.file, JVM + [HELLO])
        self.assertEqual(status, 0, err)
        self.assertIn(self.shown + ": passed", err)

    def test_the_replay_against_a_changed_program_fails_at_the_step_where_it_differs(self):
        # The changed program leaves switch 3 off the digits: the same until it is flipped.
        with open(HELLO) as f:
            source = f.read()
        changed = source.replace("digits.SegmentControl(bits);", "digits.SegmentControl(bits & ~0x08);")
        self.assertNotEqual(changed, source, "HelloBoard no longer shows the switches with SegmentControl(bits)")
        program = os.path.join(self.dir, "HelloBoard.java")
        with open(program, "w") as f:
            f.write(changed)
        line = line_of(self.text, "wait-digits: 15", "set-switches: 0x0F")
        status, err = replay(self.file, JVM + [program])
        self.assertEqual(status, 1, err)
        self.assertIn("%s:%d: FAIL wait-digits 15" % (self.shown, line), err)
        self.assertIn(":%d: digits: expected 15 within 1 s; the board showed 7\n" % line, err)
        self.assertEqual(len(re.findall(r":\d+: FAIL ", err)), 1, err)


class CounterTest(unittest.TestCase):
    """The counter counts switch 0 turned on; each copy shows another count
    only after an input that left the original's count as it was."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="record-test")
        cls.file = os.path.join(cls.dir, "counted.yaml")
        # Switch 0 turned off (the count stays 0), then switch 2 (it stays 0).
        record(cls.file, [COUNTER], "Count 0", ["switch=0", "switch=2"], QUICK_PACE_S)
        with open(cls.file) as f:
            cls.text = f.read()
        # The replays run side by side, each on a board of its own; each test judges one.
        cls.replays = {fault: replaying(cls.file, [COUNTER] + ([fault] if fault else []), times)
                       for fault, times in [("", 1), ("both-edges", 1), ("wrong-while-off", 3)]}

    @classmethod
    def tearDownClass(cls):
        for r in cls.replays.values():
            outcome(r)
        shutil.rmtree(cls.dir)

    def assertFailsAt(self, err, line, shown, times=1):
        self.assertEqual(len(re.findall(r":\d+: FAIL ", err)), times, err)
        self.assertEqual(err.count('%s:%d: FAIL expect-lcd-line1 "Count 0"' % (self.file, line)), times, err)
        self.assertEqual(err.count(':%d: lcd-line1: expected "Count 0" now; the board showed "%s"\n'
                                   % (line, shown)), times, err)

    def test_the_original_passes(self):
        status, err = outcome(self.replays[""])
        self.assertEqual(status, 0, err)

    def test_a_copy_that_counts_both_edges_fails_after_the_switch_turned_off(self):
        status, err = outcome(self.replays["both-edges"])
        self.assertEqual(status, 1, err)
        self.assertFailsAt(err, line_of(self.text, 'expect-lcd-line1: "Count 0"', "set-switches: 0x04"), "Count 1")

    def test_a_copy_wrong_only_while_a_switch_is_off_fails_every_replay(self):
        status, err = outcome(self.replays["wrong-while-off"])
        self.assertEqual(status, 1, err)
        self.assertIn("0 of 3 scenarios held", err)
        self.assertFailsAt(err, line_of(self.text, 'expect-lcd-line1: "Count 0"', "set-switches: 0x00"), "Count 1",
                           times=3)


class LastWriteTest(unittest.TestCase):
    # A while after the start it lights the LEDs and returns at once.
    LATE_WRITER = ["sh", "-c", 'sleep 0.3; exec "$0" 0x0f return']

    def test_the_last_look_after_the_end_sees_what_the_program_showed_last(self):
        # The looker takes the first frame and no other: only the look
        # after the program's end sees the LEDs lit.
        d = tempfile.mkdtemp(prefix="record-test")
        try:
            path = os.path.join(d, "recorded.yaml")
            r = subprocess.run([HELD_LOOKER_RUN_BOARD, "--port", "0", "--record", path, "--"] + self.LATE_WRITER
                               + [PANEL_PROGRAM], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(path) as f:
                text = f.read()
            self.assertIn("  - wait-leds: 0xF0\n    timeout: 20s\n  - wait-exit: 0\n", text, text)
        finally:
            shutil.rmtree(d)

    def test_what_a_program_wrote_as_it_ended_is_waited_for(self):
        # Only its last frame, published as it ends, shows the LEDs lit. Run
        # as a person runs it, from a folder of theirs, every path relative to it.
        d = tempfile.mkdtemp(prefix="record-test")
        try:
            where = dict(cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
            for run in range(5):
                r = subprocess.run([os.path.relpath(RUN_BOARD, d), "--port", "0", "--record", "recorded.yaml", "--"]
                                   + self.LATE_WRITER + [os.path.relpath(PANEL_PROGRAM, d)], **where)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(d, "recorded.yaml")) as f:
                    text = f.read()
                self.assertIn("  - wait-leds: 0xF0\n", text, "run %d:\n%s" % (run, text))
                self.assertIn("  - wait-exit: 0\n", text, text)
            # After the program's end, what it showed last is expected.
            self.assertIn("  - expect-leds: 0xF0\n", text[text.index("wait-exit"):], text)
            # The first comment's command replays it from there.
            command = re.search(r"^#   (.*)$", text, re.M).group(1)
            r = subprocess.run(["bash", "-c", command], **where)
            self.assertEqual(r.returncode, 0, command + "\n" + r.stderr)
            self.assertIn("recorded.yaml: passed", r.stderr)
        finally:
            shutil.rmtree(d)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
