#!/usr/bin/env python3
"""The Debian package and the tree it installs, as a user gets them: the
package made as ./dev.sh package makes it and unpacked into a folder of
its own (so run-board runs away from /usr, found from where it lies);
its fields and its layout; and the example app's Maven project, copied
out of this tree, built and tested on the board by that run-board, once
passing (and its scenario with it) and once with the app broken.

usage: install_test.py CPACK CPACK_CONFIG DIR VERSION EXAMPLE SOURCE BUILD CASE
CASE: package (makes DIR/root, the others' fixture), Layout, Maven, BrokenApp
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

CPACK, CONFIG, DIR, VERSION, EXAMPLE, SOURCE, BUILD, CASE = sys.argv[1:9]
ROOT = os.path.join(DIR, "root")
RUN_BOARD = os.path.join(ROOT, "usr/bin/run-board")
GROUP = "com/torvane/board"
ARTIFACTS = ["board-activities", "board-testing"]
BRIDGES = ["corelamp", "buzzer", "togglebank", "proximity", "charpanel", "magsense", "SerialLine",
           "digitrow", "boarddigit", "pixelgrid"]

# Every installed path but the manual and the examples, with the link's
# target where it is one.
LAYOUT = {"usr/bin/run-board": None, "usr/lib/board-virtual/with_private_etc": None}
LAYOUT.update({"usr/lib/board-virtual/lib%s.so" % n: None for n in ["fakeboard", "nullmodem", "sealedmemory", "boardfutex"] + BRIDGES})
for a in ARTIFACTS:
    LAYOUT["usr/share/java/%s.jar" % a] = None
    LAYOUT["usr/share/java/%s-%s.jar" % (a, VERSION)] = a + ".jar"
    for v in (VERSION, "debian"):
        d = "usr/share/maven-repo/%s/%s/%s/" % (GROUP, a, v)
        LAYOUT[d + "%s-%s.pom" % (a, v)] = None
        LAYOUT[d + "%s-%s.jar" % (a, v)] = "../../../../../../java/%s.jar" % a
DOC = "usr/share/doc/board-virtual/"


def package():
    """The package, as ./dev.sh package makes it, unpacked into DIR/root."""
    shutil.rmtree(DIR, ignore_errors=True)
    os.makedirs(DIR)
    made = subprocess.run([CPACK, "--config", CONFIG, "-B", DIR], capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit("cpack failed:\n" + made.stdout + made.stderr)
    subprocess.run(["dpkg-deb", "-x", deb(), ROOT], check=True)


def deb():
    return os.path.join(DIR, "board-virtual_%s_%s.deb" % (VERSION, architecture()))


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def field(name):
    return subprocess.run(["dpkg-deb", "-f", deb(), name], capture_output=True, text=True,
                          check=True).stdout.strip()


def project_copy(d):
    """The example app's project, copied as an app's own repository would be."""
    app = os.path.join(d, "dashboard")
    shutil.copytree(EXAMPLE, app, ignore=shutil.ignore_patterns("target"))
    return app


def mvn_test(app):
    """`run-board -- mvn test` in the project, and how long it took."""
    start = time.monotonic()
    r = subprocess.run([RUN_BOARD, "--port", "0", "--", "mvn", "-B", "test"], cwd=app,
                       capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, MAVEN_OPTS="-Xcheck:jni"))
    print("run-board -- mvn test: status %d in %.1f s" % (r.returncode, time.monotonic() - start))
    return r


def surefire(app):
    """Each test case of the surefire report: its name, and its failure or None."""
    report = ET.parse(os.path.join(app, "target/surefire-reports",
                                   "TEST-com.torvane.dashboard.DashboardActivityTest.xml"))
    return {tc.get("name"): tc.find("failure") for tc in report.getroot().iter("testcase")}


class Layout(unittest.TestCase):
    def test_the_fields_name_the_version_and_what_it_runs_with(self):
        self.assertEqual(field("Package"), "board-virtual")
        self.assertEqual(field("Version"), VERSION)
        self.assertEqual(field("Architecture"), architecture())
        depends = [d.strip() for d in field("Depends").split(",")]
        self.assertIn("default-jre-headless (>= 2:1.17) | java17-runtime-headless", depends)
        names = {re.sub(r" .*", "", d) for d in depends}
        for needed in ["libjetty9-java", "libservlet-api-java", "libyaml-snake-java", "junit5",
                       "android-liblog", "libc6", "libstdc++6"]:
            self.assertIn(needed, names)
        self.assertEqual(field("Recommends").split(", "), [
            "default-jdk-headless (>= 2:1.17) | java17-sdk-headless", "maven", "libmaven-resources-plugin-java", "libmaven-compiler-plugin-java", "libsurefire-java"])

    def test_the_tree_is_laid_out_where_debian_looks(self):
        found = {}
        for d, dirs, files in os.walk(ROOT):
            for f in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
                p = os.path.join(d, f)
                rel = os.path.relpath(p, ROOT)
                if not rel.startswith(DOC):
                    found[rel] = os.readlink(p) if os.path.islink(p) else None
        self.assertEqual(found, LAYOUT)
        for rel in LAYOUT:
            self.assertTrue(os.path.isfile(os.path.realpath(os.path.join(ROOT, rel))), rel)
        for rel in ["usr/bin/run-board", "usr/lib/board-virtual/with_private_etc"]:
            self.assertTrue(os.access(os.path.join(ROOT, rel), os.X_OK), rel)
        for a in ARTIFACTS:
            for v in (VERSION, "debian"):
                pom = ET.parse(os.path.join(ROOT, "usr/share/maven-repo", GROUP, a, v, "%s-%s.pom" % (a, v)))
                ns = {"m": "http://maven.apache.org/POM/4.0.0"}
                self.assertEqual([pom.findtext("m:" + k, namespaces=ns) for k in ("groupId", "artifactId", "version")],
                                 ["com.torvane.board", a, v])
        for example in ["dashboard/pom.xml", "dashboard/.mvn/settings.xml", "dashboard/src/test/scenarios/dashboard.yaml",
                        "HelloBoard.java"]:
            self.assertTrue(os.path.isfile(os.path.join(ROOT, DOC, "examples", example)), example)
        self.assertTrue(os.path.isfile(os.path.join(ROOT, DOC, "docs/testing-an-app.md")))

    def test_no_installed_file_names_this_tree_or_its_build(self):
        trees = [os.path.realpath(SOURCE).encode(), os.path.realpath(BUILD).encode()]
        for d, _, files in os.walk(ROOT):
            for f in files:
                p = os.path.join(d, f)
                if os.path.islink(p):
                    continue
                with open(p, "rb") as fh:
                    data = fh.read()
                for t in trees:
                    self.assertNotIn(t, data, p)

    def test_run_board_shows_the_version_from_wherever_it_is_reached(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "run-board")
            os.symlink(RUN_BOARD, link)
            for cmd in (RUN_BOARD, link):
                r = subprocess.run([cmd, "--version"], capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "run-board %s\n" % VERSION, ""))


class Maven(unittest.TestCase):
    def test_the_app_builds_and_its_tests_and_scenario_pass_on_the_board(self):
        with tempfile.TemporaryDirectory() as d:
            app = project_copy(d)
            r = mvn_test(app)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("Tests run: 5, Failures: 0, Errors: 0", r.stdout)
            cases = surefire(app)
            self.assertEqual(len(cases), 5, cases)
            self.assertEqual([n for n, failure in cases.items() if failure is not None], [])
            # The scenario form, from the same project: its paths and the installed jar.
            jar = os.path.join(ROOT, "usr/share/java/board-activities.jar")
            s = subprocess.run([RUN_BOARD, "--port", "0", "--scenario", "src/test/scenarios/dashboard.yaml",
                                "--junit", "target/scenarios.xml", "--", "java", "-Xcheck:jni",
                                "-cp", "target/classes:" + jar, "com.torvane.dashboard.DashboardActivity"],
                               cwd=app, capture_output=True, text=True, timeout=120)
            self.assertEqual(s.returncode, 0, s.stderr)
            self.assertIn("src/test/scenarios/dashboard.yaml: passed", s.stderr)
            report = ET.parse(os.path.join(app, "target/scenarios.xml")).getroot()
            self.assertEqual([tc.find("failure") for tc in report.iter("testcase")], [None])


class BrokenApp(unittest.TestCase):
    def test_a_broken_app_fails_and_surefire_names_the_test(self):
        with tempfile.TemporaryDirectory() as d:
            app = project_copy(d)
            # The app forgets that the LED module mirrors the byte.
            src = os.path.join(app, "src/main/java/com/torvane/dashboard/DashboardActivity.java")
            with open(src) as f:
                text = f.read()
            with open(src, "w") as f:
                f.write(text.replace("leds.LEDControl(Integer.reverse(bits) >>> 24)", "leds.LEDControl(bits)"))
            r = mvn_test(app)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("Tests run: 5, Failures: 1, Errors: 0", r.stdout)
            self.assertRegex(r.stdout, r"DashboardActivityTest\.eachSwitchLightsItsLed:\d+ leds: expected 0x08")
            failed = {n: f.get("message") for n, f in surefire(app).items() if f is not None}
            self.assertEqual(list(failed), ["eachSwitchLightsItsLed{Board}"])
            self.assertIn("leds: expected 0x08 within 2 s; the board showed 0x10", failed["eachSwitchLightsItsLed{Board}"])


if __name__ == "__main__":
    if CASE == "package":
        package()
    else:
        unittest.main(argv=[sys.argv[0], CASE], verbosity=2)
