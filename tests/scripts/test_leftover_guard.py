#!/usr/bin/env python3
"""tests/support/leftover-guard.sh, which the test commands run ctest under: a run
that leaves a process behind fails, the process is named and ended, and a
run's own status is never lost."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUARD = os.path.join(SOURCE_DIR, "tests", "support", "leftover-guard.sh")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from process_state import alive  # noqa: E402
# Waiting for something to go, not measuring: long enough for a loaded machine.
GONE_WITHIN = 60


class LeftoverGuard(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vexa-guard-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_status_and_leftovers(self):
        # A process that runs itself anew, over and over: at any moment it
        # may be between two images, when the kernel shows no environment.
        exec_loop = os.path.join(self.work, "exec-loop")
        with open(exec_loop, "w", encoding="utf-8") as out:
            out.write('#!/bin/sh\nexec "$0"\n')
        os.chmod(exec_loop, 0o755)
        # {pidfile}: where the command notes the id of what it leaves
        # running; the last word, what ps shows of it.
        cases = [
            ("true", 0, None),
            ("exit 3", 3, None),
            ("sleep 600 </dev/null >/dev/null 2>&1 & echo $! >{pidfile}", 1, "sleep 600"),
            ("setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! >{pidfile}; exit 4", 4, "sleep 600"),
            (exec_loop + " </dev/null >/dev/null 2>&1 & echo $! >{pidfile}; exit 5", 5, "exec-loop"),
        ]
        for index, (command, status, shown) in enumerate(cases):
            leaves = shown is not None
            with self.subTest(command):
                pidfile = os.path.join(self.work, "left-%d" % index)
                left = []

                def end_left():
                    for pid in left:
                        if alive(pid):
                            os.kill(pid, signal.SIGKILL)

                self.addCleanup(end_left)
                done = subprocess.run([GUARD, "/bin/sh", "-c", command.format(pidfile=pidfile)],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=300)
                if os.path.exists(pidfile):
                    with open(pidfile, encoding="utf-8") as source:
                        left.append(int(source.read()))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(bool(left), leaves)
                if leaves:
                    self.assertIn("still running after the run", done.stderr)
                    self.assertRegex(done.stderr, r"(?m)^\s*%d\s.*%s" % (left[0], shown))
                    deadline = time.monotonic() + GONE_WITHIN
                    while alive(left[0]) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertFalse(alive(left[0]), "the guard did not end what was left")
                else:
                    self.assertEqual(done.stderr, "")

    def test_a_signal_to_the_guard_reaches_the_command_and_leftovers_are_still_swept(self):
        pidfile = os.path.join(self.work, "left")
        # The command leaves a process behind, then waits to be ended itself.
        guard = subprocess.Popen(
            [GUARD, "/bin/sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $! >\"$0\"; "
             "exec sleep 601", pidfile],
            stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        left = []

        def end_all():
            for pid in left + [guard.pid]:
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
            guard.wait()

        self.addCleanup(end_all)
        deadline = time.monotonic() + GONE_WITHIN
        while not (os.path.exists(pidfile) and os.path.getsize(pidfile)) and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        with open(pidfile, encoding="utf-8") as source:
            left.append(int(source.read()))
        guard.send_signal(signal.SIGTERM)
        _, err = guard.communicate(timeout=300)
        self.assertEqual(guard.returncode, 143, err)
        self.assertRegex(err, r"(?m)^\s*%d\s.*sleep 600" % left[0])
        self.assertNotRegex(err, r"sleep 601")  # the command itself was ended by the signal
        deadline = time.monotonic() + GONE_WITHIN
        while alive(left[0]) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(left[0]))


if __name__ == "__main__":
    unittest.main()
