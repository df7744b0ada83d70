#!/usr/bin/env python3
"""run-board --record: inputs made through POST /input while a program
runs are written as a scenario that loads, replays against the same
program and passes, and fails against a changed program at the step
where it differs, with that step's line.

usage: record_test.py RUN_BOARD HELLO_BOARD_JAVA JVM [JVM_ARG...]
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

RUN_BOARD, HELLO, JVM = sys.argv[1], sys.argv[2], sys.argv[3:]
# A person's pace: each input holds a while before the next.
PACE_S = 0.4


def request(page, path, body=None):
    """A request as the page makes it: the key, and for an input the page's origin."""
    port, key = page
    headers = {"X-Board-Key": key}
    if body is not None:
        headers["Origin"] = "http://127.0.0.1:%d" % port
    r = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, headers=headers)
    with urllib.request.urlopen(r, timeout=10) as a:
        return a.read().decode()


def record(path, inputs):
    """Runs HelloBoard with --record path, makes the inputs once it shows
    its greeting, and stops the run as Ctrl-C would; its standard error."""
    p = subprocess.Popen([RUN_BOARD, "--port", "0", "--record", path, "--"] + JVM + [HELLO],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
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
        while "Hello, board!" not in request(page, "/state"):
            if time.monotonic() > until:
                raise AssertionError("HelloBoard never greeted")
            time.sleep(0.05)
        time.sleep(PACE_S)
        for i in inputs:
            request(page, "/input", i.encode())
            time.sleep(PACE_S)
        p.send_signal(signal.SIGINT)
        err.append(p.stderr.read())
        p.wait(timeout=30)
        return "".join(err)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stderr.close()


def replay(path, program):
    r = subprocess.run([RUN_BOARD, "--port", "0", "--scenario", path, "--"] + JVM + [program],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=90)
    return r.returncode, r.stderr


class RecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="record-test")
        cls.file = os.path.join(cls.dir, "recorded.yaml")
        cls.err = record(cls.file, ["switch=1", "switch=3", "distance=30"])
        with open(cls.file) as f:
            cls.text = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_the_inputs_made_through_the_page_are_recorded_with_their_times(self):
        self.assertIn("3 inputs recorded in " + self.file, self.err)
        sets = re.findall(r"^  - (set-\S+: \S+)  # at (\d+\.\d{3}) s", self.text, re.M)
        self.assertEqual([s for s, _ in sets], ["set-switches: 0x07", "set-switches: 0x0F", "set-distance: 30"],
                         self.text)
        times = [float(t) for _, t in sets]
        self.assertEqual(times, sorted(times))
        self.assertGreaterEqual(times[1] - times[0], PACE_S, self.text)
        # What the program showed after each: the switches on the digits and the LCD.
        for wait in ['wait-digits: 7', 'wait-lcd-line2: "switches 0x0F"', "wait-distance: 30"]:
            self.assertIn("  - " + wait + "\n    timeout: ", self.text)
        # The drifting obstacle before it was held, and the turning board, never.
        self.assertNotIn("wait-heading", self.text)
        self.assertEqual(self.text.count("wait-distance"), 1, self.text)

    def test_the_replay_against_the_same_program_passes(self):
        status, err = replay(self.file, HELLO)
        self.assertEqual(status, 0, err)
        self.assertIn(self.file + ": passed", err)

    def test_the_replay_against_a_changed_program_fails_at_the_step_where_it_differs(self):
        # The changed program leaves switch 3 off the digits: the same until it is flipped.
        with open(HELLO) as f:
            source = f.read()
        changed = source.replace("digits.SegmentControl(bits);", "digits.SegmentControl(bits & ~0x08);")
        self.assertNotEqual(changed, source, "HelloBoard no longer shows the switches with SegmentControl(bits)")
        program = os.path.join(self.dir, "HelloBoard.java")
        with open(program, "w") as f:
            f.write(changed)
        lines = self.text.split("\n")
        flip = lines.index(next(l for l in lines if l.startswith("  - set-switches: 0x0F")))
        line = next(n for n in range(flip, len(lines)) if lines[n].startswith("  - wait-digits: 15")) + 1
        status, err = replay(self.file, program)
        self.assertEqual(status, 1, err)
        self.assertIn("%s:%d: FAIL wait-digits 15" % (self.file, line), err)
        self.assertIn(":%d: digits: expected 15 within 1 s; the board showed 7\n" % line, err)
        self.assertEqual(len(re.findall(r":\d+: FAIL ", err)), 1, err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
