"""A sandbox leaves nothing running: a test's sandbox ends with the test
process however that process ends, and a detached one (scripts/sandbox.sh)
with its stop command."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import e2e_support

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from process_state import alive  # noqa: E402
# Waiting for something to go, not measuring: long enough for a loaded machine.
GONE_WITHIN = 60

# A test process in miniature: brings a sandbox up, says what it started, and
# waits to be ended the way ctest or a user ends a test run.
OWNER = r"""
import json, os, signal, sys, time
sys.path[:0] = sys.argv[1].split(os.pathsep)
import run_suite, sandbox
signal.signal(signal.SIGTERM, run_suite.interrupt)
box = sandbox.Sandbox(sys.argv[2], sys.argv[3], "cleanup")
box.start()
with open(sys.argv[4] + ".tmp", "w") as out:
    json.dump([box.sshd_pid, box.helper_pid, box.services.info["pid"]], out)
os.replace(sys.argv[4] + ".tmp", sys.argv[4])
while True:
    time.sleep(1)
"""


def still_running(pids):
    """Those of `pids` that are still there after a generous wait."""
    deadline = time.monotonic() + GONE_WITHIN
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    return [pid for pid in pids if alive(pid)]


class Cleanup(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vexa-cleanup-")
        self.pids = []
        self.addCleanup(self._end_all)

    def _end_all(self):
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        still_running(self.pids)
        shutil.rmtree(self.work, ignore_errors=True)

    def test_a_test_sandbox_ends_with_its_process(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            name = signal.Signals(signum).name
            with self.subTest(name):
                report = os.path.join(self.work, name + ".json")
                owner = subprocess.Popen(
                    [sys.executable, "-c", OWNER, os.pathsep.join([HERE, e2e_support.SANDBOX_DIR]),
                     os.path.join(self.work, name),
                     e2e_support.BUILD_DIR, report], stdin=subprocess.DEVNULL)
                self.pids.append(owner.pid)
                deadline = time.monotonic() + 120
                while owner.poll() is None and not os.path.exists(report) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIsNone(owner.poll(), "the sandbox did not come up")
                with open(report, encoding="utf-8") as source:
                    started = json.load(source)
                self.pids.extend(started)
                self.assertEqual([pid for pid in started if alive(pid)], started)
                owner.send_signal(signum)
                owner.wait()
                self.assertEqual(still_running(started), [], "%s left processes behind" % name)

    def test_a_detached_sandbox_ends_with_its_stop_command(self):
        directory = os.path.join(self.work, "detached")
        script = os.path.join(e2e_support.SANDBOX_DIR, "sandbox.py")
        command = [sys.executable, script, "--dir", directory, "--build", e2e_support.BUILD_DIR]
        up = subprocess.run(command[:2] + ["start"] + command[2:], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True)
        state_file = os.path.join(directory, "sandbox.json")
        if os.path.exists(state_file):
            with open(state_file, encoding="utf-8") as source:
                state = json.load(source)
            started = [state["sshd_pid"], state["helper_pid"], state["services"]["pid"]]
            self.pids.extend(started)
        self.assertEqual(up.returncode, 0, up.stdout + up.stderr)
        # Detached: it outlives the command that started it.
        self.assertEqual([pid for pid in started if alive(pid)], started)
        down = subprocess.run(command[:2] + ["stop"] + command[2:], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        self.assertEqual(down.returncode, 0, down.stdout + down.stderr)
        self.assertEqual(still_running(started), [])
        self.assertFalse(os.path.exists(state["services"]["state_dir"]))


if __name__ == "__main__":
    unittest.main()
