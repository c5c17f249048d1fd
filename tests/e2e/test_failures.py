"""Failures as a user sees them: what is printed, the exit status, what was
sent to the services, and that no tool was started."""

import os
import unittest

from e2e_support import CENTER, SandboxTestCase, describe, log_lines

TRUNCATED_TUNNEL = '{"ip": "127.0.0.1", "port": '


class FailureTest(SandboxTestCase):
    TAG = "e2e-fail"

    def marker(self):
        return os.path.join(self.remote, "tool-started")

    def ssh_marker_args(self):
        """ssh that leaves a mark on the center if it ever runs."""
        return ["ssh", "%s@%s" % (self.account, CENTER), "touch '%s'" % self.marker()]

    def assertNoTool(self, result):
        self.assertFalse(os.path.exists(self.marker()), describe(result))

    def test_unknown_center_prints_the_table_and_asks_nothing(self):
        center = "Atlantis"
        cases = {
            "ssh": ["ssh", "%s@%s" % (self.account, center), "true"],
            "scp": ["scp", os.path.join(self.local, "f"), "%s@%s:/tmp/x" % (self.account, center)],
            "sftp": ["sftp", "%s@%s:/tmp" % (self.account, center)],
            "sshfs": ["sshfs", "%s@%s:/tmp" % (self.account, center), os.path.join(self.local, "m")],
            "rsync": ["rsync", os.path.join(self.local, "f"), "%s@%s:/tmp/x" % (self.account, center)],
        }
        for command, args in cases.items():
            with self.subTest(command=command):
                result = self.run_vexa(*args)
                self.assertRan(result, 1)
                lines = result.stdout.splitlines()
                self.assertRegex(lines[0], r"^caller=\S+ msg=\"'Atlantis' is not found in centers.\"$")
                self.assertEqual(lines[1], "please input supercomputing center name:")
                border = "-" * 37
                self.assertEqual([lines[2], lines[4], lines[-1]], [border] * 3, describe(result))
                self.assertTrue(any(line.startswith(" %-8s |" % CENTER) for line in lines[5:-1]))
                self.assertEqual(self.sandbox.service_log(), [])

    def test_access_service_failures_end_with_their_error_line(self):
        # scenario change -> the one log line the launcher must print
        cases = [
            ({"routes": {"status": 500, "body": "route table on fire"}},
             'msg="GetRoutes response status 500 Internal Server Error, body: route table on fire"'),
            ({"routes": {"status": 200, "body": "{"}},
             'msg="GetRoutes Syntax error at byte offset 2"'),
            ({"routes": {"status": 200, "body": "<html>busy</html>"}},
             'msg="GetRoutes Syntax error at byte offset 1"'),
            ({"tunnel": {"status": 500, "body": "no tunnel"}},
             'msg="getVpnInfo response status 500 Internal Server Error, body: no tunnel"'),
            # Cut short: the offset is the body's length plus its added newline.
            ({"tunnel": {"status": 200, "body": TRUNCATED_TUNNEL}},
             'msg="getVpnInfo Syntax error at byte offset %d\\n"' % (len(TRUNCATED_TUNNEL) + 1)),
            ({"nodes": []}, 'msg="get vpn link ip list is empty."'),
        ]
        for change, expected in cases:
            with self.subTest(expected=expected):
                scenario = self.sandbox.scenario()
                if "tunnel" in change:
                    for node in scenario["nodes"]:
                        node.pop("tunnel")
                scenario.update(change)
                self.sandbox.set_scenario(scenario)
                result = self.run_vexa(*self.ssh_marker_args())
                self.assertRan(result, 1)
                lines = log_lines(result.stdout)
                self.assertEqual(len(lines), 1, describe(result))
                self.assertRegex(lines[0], r"^caller=[^ ]+ ")
                self.assertEqual(lines[0].split(" ", 1)[1], expected)
                self.assertEqual(result.stdout, lines[0] + "\n")
                self.assertNotIn("knop", [entry["service"] for entry in self.sandbox.service_log()])
                self.assertNoTool(result)

    def test_knop_answer_other_than_201_stops_the_launch(self):
        for status, body in ((200, "welcome, but not created"), (204, ""), (500, "knop down")):
            with self.subTest(status=status):
                self.sandbox.set_scenario(self.sandbox.scenario(knop={"status": status, "body": body}))
                result = self.run_vexa(*self.ssh_marker_args())
                self.assertRan(result, 1)
                lines = log_lines(result.stdout)
                self.assertEqual(len(lines), 1, describe(result))
                text = "VexaKnop StatusCode Error: " + body
                self.assertEqual(lines[0].split(" ", 1)[1], 'msg="%s"' % text)
                knops = [entry for entry in self.sandbox.service_log() if entry["service"] == "knop"]
                self.assertEqual([(entry["verdict"], entry["status"]) for entry in knops], [("ok", status)])
                self.assertNoTool(result)

    def test_untrusted_server_certificate_stops_the_launch(self):
        result = self.run_vexa(*self.ssh_marker_args(),
                               env={"SSL_CERT_FILE": self.sandbox.services.other_ca_file})
        self.assertRan(result, 1)
        lines = log_lines(result.stdout)
        self.assertEqual(len(lines), 1, describe(result))
        self.assertRegex(lines[0], r'^caller=\S+ msg="GetRoutes response failed: ')
        # The handshake failed, so the service never saw a request.
        self.assertEqual(self.sandbox.service_log(), [])
        self.assertNoTool(result)

    def test_missing_tool_on_the_search_path(self):
        # Found missing before anything goes over the network: no route, no
        # tunnel, no ticket spent. rsync runs through the shell, which is
        # there, but rsync itself must be too.
        def no_program(tool):
            return ['msg="\\"%s\\": executable file not found in $PATH"' % tool,
                    'msg="cannot start \\"%s\\": no program path"' % tool]
        remote = "%s@%s:%s" % (self.account, CENTER, self.remote)
        cases = [
            ("ssh", self.ssh_marker_args(), [], no_program("ssh")),
            ("sshfs", ["sshfs", remote, os.path.join(self.local, "mnt")], [], no_program("sshfs")),
            ("rsync", ["rsync", os.path.join(self.local, "f"), remote + "/"], ["sh"],
             ['msg="\\"rsync\\": executable file not found in $PATH"',
              'msg="rsync not restarted: the shell or rsync cannot be found"']),
        ]
        for label, args, linked, expected in cases:
            with self.subTest(label):
                self.sandbox.set_scenario()
                bin_dir = os.path.join(self.local, "bin-" + label)
                os.mkdir(bin_dir)
                for name in linked:
                    os.symlink(os.path.join("/bin", name), os.path.join(bin_dir, name))
                result = self.run_vexa(*args, path=bin_dir)
                self.assertRan(result, 127)
                lines = log_lines(result.stdout)
                self.assertEqual([line.split(" ", 1)[1] for line in lines], expected,
                                 describe(result))
                self.assertEqual(self.sandbox.service_log(), [])
                self.assertNoTool(result)


if __name__ == "__main__":
    unittest.main()
