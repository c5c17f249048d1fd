#!/usr/bin/env python3
"""How instances of the local test services come and go: each on ports of its
own, and gone, with its state, on every way out (a stop, a quit request, a
signal, or the end of the process that owns it)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from process_state import alive  # noqa: E402

SCRIPT = os.path.join(HERE, "vexa_services.py")
PYTHON = sys.executable
# Waiting for something to go, not measuring: long enough for a loaded machine.
GONE_WITHIN = 60


def wait_gone(pid):
    deadline = time.monotonic() + GONE_WITHIN
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


def whoami(info):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    url = "http://127.0.0.1:%d/_control/whoami" % info["access_port"]
    with opener.open(url, timeout=20) as answer:
        return json.load(answer)


class Instances(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vexa-instances-")
        self.pids = []  # every instance and owner started here, ended on the way out
        self.addCleanup(self._end_all)

    def _end_all(self):
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
                wait_gone(pid)
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, name, *extra):
        state_dir = os.path.join(self.work, name)
        done = subprocess.run([PYTHON, SCRIPT, "start", "--state-dir", state_dir] + list(extra),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        info = json.loads(done.stdout)
        self.pids.append(info["pid"])
        return info

    def assertGone(self, info, how):
        self.assertTrue(wait_gone(info["pid"]), "%s: instance %d still runs" % (how, info["pid"]))
        self.assertFalse(os.path.exists(info["state_dir"]), "%s: state left: %s" %
                         (how, os.listdir(info["state_dir"]) if os.path.isdir(info["state_dir"]) else ""))

    def test_every_instance_has_ports_of_its_own(self):
        first, second = self.start("first"), self.start("second")
        ports = [first[key] for key in ("access_port", "knop_port", "proxy_port")]
        ports += [second[key] for key in ("access_port", "knop_port", "proxy_port")]
        self.assertEqual(len(set(ports)), 6, ports)
        for info in (first, second):
            self.assertEqual(whoami(info)["pid"], info["pid"])
            self.assertTrue(os.path.isfile(info["ca_file"]))
            self.assertEqual(info["access_url"],
                             "https://127.0.0.1:%d/vpn/api/v4" % info["access_port"])
            self.assertEqual(info["knop_url"], "https://127.0.0.1:%d/api/v1/knop" % info["knop_port"])

    def test_an_instance_is_gone_with_its_state_on_every_way_out(self):
        def stop(info):
            subprocess.run([PYTHON, SCRIPT, "stop", "--state-dir", info["state_dir"]], check=True,
                           stdin=subprocess.DEVNULL, timeout=120)

        def quit_request(info):
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            request = urllib.request.Request(
                "http://127.0.0.1:%d/_control/quit" % info["access_port"], data=b"", method="POST")
            opener.open(request, timeout=20).read()

        def signal_of(signum):
            return lambda info: os.kill(info["pid"], signum)

        ways = {"stop": stop, "quit request": quit_request, "SIGTERM": signal_of(signal.SIGTERM),
                "SIGINT": signal_of(signal.SIGINT), "SIGHUP": signal_of(signal.SIGHUP)}
        for how, end in ways.items():
            with self.subTest(how):
                info = self.start(how.replace(" ", "-"))
                self.assertEqual(whoami(info)["pid"], info["pid"])
                end(info)
                self.assertGone(info, how)

    def test_an_owned_instance_ends_with_its_owner_however_the_owner_ends(self):
        for signum in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal.Signals(signum).name):
                info_file = os.path.join(self.work, "owner-%d.json" % signum)
                state_dir = os.path.join(self.work, "owned-%d" % signum)
                # The owner starts the instance, then waits to be ended.
                owner = subprocess.Popen(
                    ["/bin/sh", "-c", '"$0" "$1" start --state-dir "$2" --owner parent >"$3" && '
                     'exec sleep 600', PYTHON, SCRIPT, state_dir, info_file],
                    stdin=subprocess.DEVNULL)
                self.pids.append(owner.pid)
                deadline = time.monotonic() + 120
                while owner.poll() is None and time.monotonic() < deadline and not (
                        os.path.exists(info_file) and os.path.getsize(info_file) > 0):
                    time.sleep(0.05)
                self.assertIsNone(owner.poll(), "the owner ended before the instance served")
                with open(info_file, encoding="utf-8") as source:
                    info = json.load(source)
                self.pids.append(info["pid"])
                self.assertEqual(info["owner_pid"], owner.pid)
                self.assertEqual(whoami(info)["pid"], info["pid"])
                owner.send_signal(signum)
                owner.wait()
                self.assertGone(info, "owner ended by %s" % signal.Signals(signum).name)

    def test_start_reports_a_failure_and_leaves_nothing(self):
        state_dir = os.path.join(self.work, "no-key")
        done = subprocess.run([PYTHON, SCRIPT, "start", "--state-dir", state_dir, "--private-key",
                               os.path.join(self.work, "missing.pem")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertIn("missing.pem", done.stderr)
        self.assertFalse(os.path.exists(state_dir))


if __name__ == "__main__":
    unittest.main()
