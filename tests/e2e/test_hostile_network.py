"""A misbehaving or lying access service and knop endpoint: every request
ends in bounded time and memory, nothing is read from or sent to a plain-http
address, and no ticket or tool follows an answer that cannot be trusted."""

import os
import resource
import socket
import subprocess
import tempfile
import unittest

from e2e_support import BUILD_DIR, CENTER, SandboxTestCase, describe, log_lines

GIB = 1 << 30
# Far above what the launcher needs for itself, far below an answer of 1 GiB.
MEMORY_BOUND_KIB = 96 * 1024
# The test program's stall limit is a few seconds; this only keeps a launcher
# that hangs from holding the suite.
RUN_BOUND_SECONDS = 90


def stall_limit():
    """The test program's HTTP stall limit in seconds, as the build set it."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("VEXA_TEST_HTTP_STALL_SECONDS:"):
                return float(line.split("=", 1)[1])
    raise RuntimeError("the build sets no VEXA_TEST_HTTP_STALL_SECONDS")


class Listener:
    """A plain TCP port that notes whether anybody connected to it."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.socket.setblocking(False)
        self.port = self.socket.getsockname()[1]

    def connections(self):
        count = 0
        while True:
            try:
                accepted, _ = self.socket.accept()
            except BlockingIOError:
                return count
            accepted.close()
            count += 1

    def close(self):
        self.socket.close()


class HostileNetworkTest(SandboxTestCase):
    TAG = "e2e-hostile"

    def setUp(self):
        super().setUp()
        self.listener = Listener()
        self.addCleanup(self.listener.close)

    def marker(self):
        return os.path.join(self.remote, "tool-started")

    def ssh_args(self):
        return ["ssh", "%s@%s" % (self.account, CENTER), "touch '%s'" % self.marker()]

    def rsync_args(self):
        source = os.path.join(self.local, "payload")
        with open(source, "w") as out:
            out.write("payload\n")
        return ["rsync", source, "%s@%s:%s" % (self.account, CENTER, self.marker())]

    def run_measured(self, args):
        """Runs the launcher like sandbox.run, but waits for it here, so that
        its peak memory counts among this process's reaped children."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            process = subprocess.Popen([self.sandbox.program] + args, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, cwd=self.local,
                                       env=self.sandbox.env(), start_new_session=True)
            try:
                process.wait(timeout=RUN_BOUND_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
                raise
            # Popen.wait reaped it; the kernel keeps the largest child's figure.
            out.seek(0)
            err.seek(0)
            result = subprocess.CompletedProcess(args, process.returncode,
                                                 out.read().decode(errors="replace"),
                                                 err.read().decode(errors="replace"))
        return result

    def assertStoppedBeforeTicketAndTool(self, result, services):
        self.assertRan(result, 1)
        self.assertEqual(len(log_lines(result.stdout)), 1, describe(result))
        seen = [entry["service"] for entry in self.sandbox.service_log()]
        self.assertEqual(seen, services, describe(result))
        self.assertFalse(os.path.exists(self.marker()), describe(result))
        self.assertEqual(self.listener.connections(), 0, "something reached the plain-http port")

    def plain_url(self):
        return "http://127.0.0.1:%d/vpn/api/v4/anything" % self.listener.port

    def test_hostile_answers_of_each_request(self):
        redirect = {"status": 302, "headers": {"Location": self.plain_url()}}
        repost = {"status": 307, "headers": {"Location": self.plain_url()}}
        huge = {"status": 200, "fill": GIB}
        huge_error = {"status": 500, "fill": GIB}
        silent = {"status": 200, "stall": 600}
        stalled_body = {"status": 200, "body": " " * 4000, "stall": 600, "stall_at": 2000}
        # (which answer is spoiled, the answer, the requests the services must see)
        cases = [
            ("routes", redirect, ["routes"]),
            ("routes", huge, ["routes"]),
            ("routes", huge_error, ["routes"]),
            ("routes", silent, ["routes"]),
            ("routes", stalled_body, ["routes"]),
            ("tunnel", redirect, ["routes", "tunnel"]),
            ("tunnel", huge, ["routes", "tunnel"]),
            ("tunnel", silent, ["routes", "tunnel"]),
            ("tunnel", stalled_body, ["routes", "tunnel"]),
            ("knop", repost, ["routes", "tunnel", "knop"]),
            ("knop", huge_error, ["routes", "tunnel", "knop"]),
            ("knop", silent, ["routes", "tunnel", "knop"]),
        ]
        for where, answer, services in cases:
            with self.subTest(where=where, answer=sorted(answer.items())[:2]):
                scenario = self.sandbox.scenario()
                if where == "routes":
                    scenario["routes"] = answer
                elif where == "tunnel":
                    for node in scenario["nodes"]:
                        node["tunnel"] = answer
                else:
                    scenario["knop"] = answer
                self.sandbox.set_scenario(scenario)
                result = self.run_measured(self.ssh_args())
                self.assertStoppedBeforeTicketAndTool(result, services)
                # The largest of all reaped children so far, this run included.
                peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                self.assertLess(peak, MEMORY_BOUND_KIB, describe(result))

    def test_hostile_tunnel_fields(self):
        owned = os.path.join(self.local, "owned")
        fields = [
            ("ip", "-oProxyCommand=touch %s" % owned),
            ("ip", "127.0.0.1 -oProxyCommand=touch%s" % owned),
            ("ip", "127.0.0.1\n"),
            ("ip", "127.0.0.1\u0000;touch %s" % owned),
            ("ip", ""),
            ("port", 0),
            ("port", 70000),
            ("port", -22),
            ("remote_ip", "10.0.0.1|127.0.0.1"),
            ("remote_ip", "10.0.0.1\r"),
            ("token", "abc|def"),
            ("token", "abc\u001b]0;retitled\u0007"),
        ]
        for field, value in fields:
            for make_args in (self.ssh_args, self.rsync_args):
                with self.subTest(field=field, value=value, command=make_args.__name__):
                    scenario = self.sandbox.scenario()
                    for node in scenario["nodes"]:
                        node["tunnel"][field] = value
                    self.sandbox.set_scenario(scenario)
                    result = self.sandbox.run(make_args(), timeout=RUN_BOUND_SECONDS,
                                              cwd=self.local)
                    self.assertStoppedBeforeTicketAndTool(result, ["routes", "tunnel"])
                    self.assertFalse(os.path.exists(owned))

    def test_area_names_cannot_drive_the_terminal(self):
        hostile = "evil\u001b]0;retitled\u0007\u001b[2J\r[7]. fake\u009b31m\u202egnp.exe"
        scenario = self.sandbox.scenario()
        for node in scenario["nodes"]:
            node["area"] = hostile
        self.sandbox.set_scenario(scenario)
        result = self.run_vexa("--select", "ssh", "%s@%s" % (self.account, CENTER), "true",
                               input_text="q\n")
        self.assertRan(result, 1)
        for raw in ("\u001b]", "\u0007", "\u001b[2J", "\r", "\u009b", "\u202e"):
            self.assertNotIn(raw, result.stdout, describe(result))
        self.assertIn("[0]. evil\\u001b]0;retitled\\u0007", result.stdout, describe(result))
        self.assertEqual(self.services_seen("tunnel"), [])

    def test_a_slow_answer_that_keeps_moving_is_not_cut(self):
        scenario = self.sandbox.scenario()
        # Half the stall limit between bytes, several limits in all.
        scenario["knop"] = {"status": 201, "body": "created", "trickle": stall_limit() / 2}
        self.sandbox.set_scenario(scenario)
        result = self.sandbox.run(self.ssh_args(), timeout=RUN_BOUND_SECONDS, cwd=self.local)
        self.assertRan(result, 0)
        self.assertTrue(os.path.exists(self.marker()), describe(result))


if __name__ == "__main__":
    unittest.main()
