"""The rsync restart monitor against a tunnel whose first connection is cut:
the first run fails, the restart is logged, the next run completes over the
same tunnel, and the knop endpoint sees one ticket only."""

import os
import re
import unittest

from e2e_support import CENTER, SandboxTestCase, describe, log_lines, make_file, tree_digest

MB = 1 << 20
# "rsync restart at: " and the local time with its monotonic reading, e.g.
# 2024-05-01 10:00:00.123456789 +0800 CST m=+0.412345678
RESTART_LINE = re.compile(
    r'^caller=\S+ msg="rsync restart at: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ '
    r'm=[+-]\d+\.\d{9}"$')


class RsyncRestartTest(SandboxTestCase):
    TAG = "e2e-rsync"

    def test_failed_run_is_restarted_until_one_succeeds(self):
        # Node 0's tunnel is the forwarder that closes its first connection unanswered.
        self.sandbox.set_scenario(self.sandbox.scenario(tunnel_ports={0: self.sandbox.flaky_port()}))
        tree = os.path.join(self.local, "tree")
        for name, size in (("a.bin", 4 * MB), ("nested dir/b.bin", 2 * MB + 9), ("c.txt", 12)):
            make_file(os.path.join(tree, name), size)
        target = os.path.join(self.remote, "copy")

        result = self.run_vexa("rsync", tree + "/", "%s@%s:%s" % (self.account, CENTER, target))
        self.assertRan(result)

        lines = log_lines(result.stdout)
        # The failed run's error, then the restart line; the second run is silent.
        self.assertEqual(len(lines), 2, describe(result))
        self.assertRegex(lines[0], r"^caller=\S+ msg=\"exit status \d+\"$")
        self.assertRegex(lines[1], RESTART_LINE)
        self.assertEqual(tree_digest(target), tree_digest(tree))

        forwarder = self.sandbox.helper_counts()["forwarders"]["flaky"]
        self.assertEqual((forwarder["connections"], forwarder["dropped"]), (2, 1))
        log = self.sandbox.service_log()
        self.assertEqual([entry["service"] for entry in log], ["routes", "tunnel", "knop"], log)
        self.assertEqual(log[2]["verdict"], "ok")


if __name__ == "__main__":
    unittest.main()
