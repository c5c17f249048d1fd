#!/usr/bin/env python3
"""Skipped tests where every test must run (VEXA_NO_UNEXPECTED_SKIPS=1, as
.ci/run sets it): a Python module run by tests/e2e/run_suite.py fails on a
skipped case, and tests/support/skips.py on a skipped ctest test (from
ctest's own JUnit file), unless VEXA_EXPECTED_SKIPS names it; elsewhere a
skip stays a skip (status 77)."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_SUITE = os.path.join(SOURCE_DIR, "tests", "e2e", "run_suite.py")
SKIPS = os.path.join(SOURCE_DIR, "tests", "support", "skips.py")
CMAKE = os.environ.get("VEXA_CMAKE_COMMAND") or shutil.which("cmake")
CTEST = os.environ.get("VEXA_CTEST_COMMAND") or shutil.which("ctest")

MODULE = """
import unittest


class Cases(unittest.TestCase):
    def test_runs(self):
        pass

    def test_skips(self):
        self.skipTest("no such tool here")

    def test_skips_in_a_subtest(self):
        for case in ("here", "there"):
            with self.subTest(case):
                if case == "there":
                    self.skipTest("not there")
"""
SKIPPING = ["skip_fixture.Cases.test_skips", "skip_fixture.Cases.test_skips_in_a_subtest"]

PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(skip_fixture NONE)
enable_testing()
add_test(NAME fixture.passes COMMAND true)
add_test(NAME fixture.skips COMMAND sh -c "exit 77")
set_tests_properties(fixture.skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME fixture.says_skipped COMMAND sh -c "echo '[  SKIPPED ] no such tool'")
set_tests_properties(fixture.says_skipped PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
"""

# Where skips are enforced, and which of them are expected: the status of
# the run (77 where it is not enforced), and whether it names a test that
# fails it.
ENFORCING = [
    ({}, 77, None),
    ({"VEXA_NO_UNEXPECTED_SKIPS": "0"}, 77, None),
    ({"VEXA_NO_UNEXPECTED_SKIPS": "1"}, 1, 0),
    ({"VEXA_NO_UNEXPECTED_SKIPS": "1", "VEXA_EXPECTED_SKIPS": "{0}"}, 1, 1),
    ({"VEXA_NO_UNEXPECTED_SKIPS": "1", "VEXA_EXPECTED_SKIPS": "{0} {1}"}, 0, None),
    ({"VEXA_NO_UNEXPECTED_SKIPS": "1", "VEXA_EXPECTED_SKIPS": " {1}\n{0} "}, 0, None),
]


def environment(extra, names):
    env = {key: value for key, value in os.environ.items() if not key.startswith("VEXA_")}
    env.update({key: value.format(*names) for key, value in extra.items()})
    return env


class Skips(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vexa-skips-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_a_python_module_fails_on_a_skip_not_expected_where_skips_are_enforced(self):
        with open(os.path.join(self.work, "skip_fixture.py"), "w", encoding="utf-8") as out:
            out.write(textwrap.dedent(MODULE))
        for extra, status, unexpected in ENFORCING:
            with self.subTest(extra):
                env = environment(extra, SKIPPING)
                env["PYTHONPATH"] = self.work
                env["PYTHONDONTWRITEBYTECODE"] = "1"
                done = subprocess.run([sys.executable, RUN_SUITE, "skip_fixture"], env=env, cwd=self.work,
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                if unexpected is not None:
                    self.assertRegex(done.stdout, r"(?m)^UNEXPECTED SKIP test_skips.* no such tool here$"
                                     if unexpected == 0 else r"(?m)^UNEXPECTED SKIP test_skips_in_a_subtest")
                    self.assertIn(SKIPPING[unexpected], done.stdout.splitlines()[-1])
        # A failure fails the run whatever is skipped.
        with open(os.path.join(self.work, "skip_fixture.py"), "a", encoding="utf-8") as out:
            out.write("\n    def test_fails(self):\n        self.fail('broken')\n")
        env = environment({}, SKIPPING)
        env["PYTHONPATH"] = self.work
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        done = subprocess.run([sys.executable, RUN_SUITE, "skip_fixture.Cases"], env=env, cwd=self.work,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)

    def test_a_ctest_run_fails_on_a_skip_not_expected(self):
        if not (CMAKE and CTEST):
            self.fail("cmake and ctest are needed (scripts/install-deps.sh --build)")
        with open(os.path.join(self.work, "CMakeLists.txt"), "w", encoding="utf-8") as out:
            out.write(PROJECT)
        build = os.path.join(self.work, "build")
        subprocess.run([CMAKE, "-S", self.work, "-B", build], stdin=subprocess.DEVNULL, capture_output=True,
                       check=True, timeout=120)
        run = subprocess.run([CTEST, "--test-dir", build, "--output-junit", "results.xml"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        skipped = ["fixture.skips", "fixture.says_skipped"]
        # The test command asks only where skips are enforced; then the
        # status is that of the run.
        for extra, status, unexpected in ENFORCING[2:]:
            with self.subTest(extra):
                done = subprocess.run([sys.executable, SKIPS, os.path.join(build, "results.xml")],
                                      env=environment(extra, skipped), stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                named = [line.strip() for line in done.stderr.splitlines()[1:]]
                self.assertEqual(named, skipped[unexpected:] if unexpected is not None else [])


if __name__ == "__main__":
    unittest.main()
