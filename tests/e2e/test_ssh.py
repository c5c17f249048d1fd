"""vexa_cloud ssh against a real sshd: remote commands, their output and
status, the configuration alias, and the relay choice through --select."""

import os
import unittest

from e2e_support import ALIAS, CENTER, SandboxTestCase, describe, log_lines


class SshTest(SandboxTestCase):
    RELAYS = 4
    TAG = "e2e-ssh"

    def destination(self, center=CENTER):
        return "%s@%s" % (self.account, center)

    def test_remote_command_runs_on_the_far_side(self):
        result = self.run_vexa("ssh", self.destination(),
                               'echo "marker $((6 * 7))"; echo "$USER"; pwd; echo "$SSH_CONNECTION"')
        self.assertRan(result)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:3], ["marker 42", self.account, self.sandbox.remote], describe(result))
        self.assertEqual(log_lines(result.stdout), [])
        self.assertOneLaunch("putty")
        # The server end of the connection is the tunnel the access service
        # issued for the node the probe chose (any node may win on a busy machine).
        issued = [entry["answer"] for entry in self.sandbox.service_log() if entry["service"] == "tunnel"]
        self.assertEqual(lines[3].split()[2:], ["127.0.0.1", str(issued[0]["port"])])
        self.assertIn(issued[0]["port"], (self.sandbox.ports["sshd"], self.sandbox.ports["sshd_alt"]))

    def test_exit_status_of_the_remote_command_is_passed_on(self):
        for status in (0, 1, 3, 42):
            with self.subTest(status=status):
                result = self.run_vexa("ssh", self.destination(), "echo before; exit %d" % status)
                self.assertRan(result, status)
                self.assertEqual(result.stdout.splitlines()[0], "before")
                # A failing tool is reported in one log line, and only then.
                self.assertEqual(len(log_lines(result.stdout)), 0 if status == 0 else 1, describe(result))
                if status:
                    self.assertIn("exit status %d" % status, log_lines(result.stdout)[0])

    def test_standard_input_reaches_the_remote_command(self):
        text = "first line\nsecond line, 第二行\n"
        result = self.run_vexa("ssh", self.destination(), "tr a-z A-Z; echo done", input_text=text)
        self.assertRan(result)
        self.assertEqual(result.stdout, "FIRST LINE\nSECOND LINE, 第二行\ndone\n")

    def test_center_in_another_case_reaches_the_display_name(self):
        result = self.run_vexa("ssh", self.destination(CENTER.upper()), "true")
        self.assertRan(result)
        self.assertOneLaunch("putty")

    def test_alias_from_the_configuration(self):
        # Only the alias's IdentityFile can then log in: the default key file is gone.
        default_key = os.path.join(self.sandbox.home, ".ssh", "identity")
        os.rename(default_key, default_key + ".away")
        try:
            result = self.run_vexa("ssh", ALIAS, 'echo "$USER"')
        finally:
            os.rename(default_key + ".away", default_key)
        self.assertRan(result)
        self.assertEqual(result.stdout, self.account + "\n")
        self.assertOneLaunch("putty")

    def test_without_a_usable_key_the_login_fails_and_is_reported(self):
        default_key = os.path.join(self.sandbox.home, ".ssh", "identity")
        os.rename(default_key, default_key + ".away")
        try:
            result = self.run_vexa("ssh", self.destination(), "echo should not run")
        finally:
            os.rename(default_key + ".away", default_key)
        self.assertRan(result, 255)
        self.assertNotIn("should not run", result.stdout)
        self.assertIn("Permission denied", result.stderr)
        self.assertEqual(len(log_lines(result.stdout)), 1, describe(result))

    def test_select_uses_the_chosen_node(self):
        before = self.sandbox.helper_counts()["relay_connections"]
        result = self.run_vexa("--select", "ssh", self.destination(), 'echo "$SSH_CONNECTION"',
                               input_text="1\n")
        self.assertRan(result)
        self.assertIn("Super Computing link list:\n", result.stdout)
        ids = self.sandbox.tunnel_ids
        for index in range(self.RELAYS):
            self.assertIn("[%d]. loopback-%d (%d)\n" % (index, index + 1, ids[index]), result.stdout)
        # Node 1's tunnel is the sshd's alternative port (the prompt has no line end).
        last = result.stdout.splitlines()[-1]
        self.assertEqual(last.split()[-2:], ["127.0.0.1", str(self.sandbox.ports["sshd_alt"])], describe(result))
        tunnels = self.services_seen("tunnel")
        self.assertEqual([entry["tunnel_id"] for entry in tunnels], [ids[1]])
        # The pick needs no measurement: no node was probed. (A probe would
        # have ended before the list was shown, so its connections would be
        # counted by now, give or take the helper's short lag.)
        def probed(state):
            return [now - then for now, then in zip(state["relay_connections"], before)]

        counts = self.sandbox.wait_for_counts(lambda state: any(probed(state)), seconds=0.5)
        self.assertEqual(probed(counts), [0] * self.RELAYS)

    def test_select_answers_until_a_valid_number(self):
        result = self.run_vexa("--select", "ssh", self.destination(), 'echo "$SSH_CONNECTION"',
                               input_text="x\n9\n3\n")
        self.assertRan(result)
        self.assertEqual(result.stdout.count("Super Computing link list:"), 3, describe(result))
        self.assertIn("your select number is over range!", result.stdout)
        self.assertIn("select link error:", result.stdout)
        self.assertEqual([entry["tunnel_id"] for entry in self.services_seen("tunnel")],
                         [self.sandbox.tunnel_ids[3]])

    def test_select_q_ends_without_starting_the_tool(self):
        marker = os.path.join(self.remote, "started")
        for answer in ("q\n", "Q\n"):
            with self.subTest(answer=answer):
                self.sandbox.set_scenario()
                result = self.run_vexa("--select", "ssh", self.destination(), "touch '%s'" % marker,
                                       input_text=answer)
                self.assertRan(result, 1)
                self.assertFalse(os.path.exists(marker))
                self.assertEqual([entry["service"] for entry in self.sandbox.service_log()], ["routes"])


if __name__ == "__main__":
    unittest.main()
