"""File transfers through the tunnel with the real scp, sftp and rsync: every
file compared byte for byte by checksum."""

import os
import unittest

from e2e_support import (ALIAS, CENTER, SandboxTestCase, describe, log_lines, make_file, sha256,
                         tree_digest)

MB = 1 << 20

# Names that a shell would split, expand or choke on, and names beyond ASCII.
AWKWARD_TREE = {
    "plain.bin": 3 * MB,
    "with blank.bin": 2 * MB + 17,
    "it's quoted.txt": 4096,
    'say "hi".txt': 100,
    "ünïcödé-文件.dat": MB + 3,
    "sub dir/nested 'deep'/$HOME;*.bin": 2 * MB,
    "sub dir/back\\slash & pipe|.txt": 10,
    "sub dir/empty": 0,
}


class TransferTest(SandboxTestCase):
    TAG = "e2e-xfer"

    def remote_operand(self, path):
        return "%s@%s:%s" % (self.account, CENTER, path)

    def test_scp_uploads_two_files_and_downloads_one(self):
        first = os.path.join(self.local, "first.bin")
        second = os.path.join(self.local, "second file.bin")
        sums = {"first.bin": make_file(first, 5 * MB + 123), "second file.bin": make_file(second, 3 * MB)}

        result = self.run_vexa("scp", first, second, self.remote_operand(self.remote + "/"))
        self.assertRan(result)
        self.assertEqual(log_lines(result.stdout), [])
        self.assertOneLaunch("WinScp")
        for name, checksum in sums.items():
            self.assertEqual(sha256(os.path.join(self.remote, name)), checksum, name)

        back = os.path.join(self.local, "back")
        os.mkdir(back)
        result = self.run_vexa("scp", self.remote_operand(os.path.join(self.remote, "first.bin")), back)
        self.assertRan(result)
        self.assertEqual(sha256(os.path.join(back, "first.bin")), sums["first.bin"])
        self.assertEqual(os.listdir(back), ["first.bin"])

    def test_scp_through_the_configuration_alias(self):
        source = os.path.join(self.local, "via-alias.bin")
        checksum = make_file(source, 2 * MB)
        target = os.path.join(self.remote, "arrived.bin")
        result = self.run_vexa("scp", source, "%s:%s" % (ALIAS, target))
        self.assertRan(result)
        self.assertEqual(sha256(target), checksum)
        self.assertOneLaunch("WinScp")

    def test_sftp_moves_files_with_a_batch_file(self):
        upload = os.path.join(self.local, "up.bin")
        up_sum = make_file(upload, 4 * MB)
        down_sum = make_file(os.path.join(self.remote, "down.bin"), 3 * MB + 1)
        fetched = os.path.join(self.local, "fetched.bin")
        batch = os.path.join(self.local, "batch.txt")
        with open(batch, "w", encoding="utf-8") as out:
            out.write('put "%s" staged.bin\n' % upload)
            out.write("rename staged.bin moved.bin\n")
            out.write('get down.bin "%s"\n' % fetched)
            out.write("ls -1\n")

        # The destination's path is where the session starts.
        result = self.run_vexa("sftp", "-b", batch, self.remote_operand(self.remote))
        self.assertRan(result)
        self.assertOneLaunch("putty")
        self.assertEqual(sorted(os.listdir(self.remote)), ["down.bin", "moved.bin"], describe(result))
        self.assertEqual(sha256(os.path.join(self.remote, "moved.bin")), up_sum)
        self.assertEqual(sha256(fetched), down_sum)

    def test_sftp_batch_failure_is_the_tools_status(self):
        batch = os.path.join(self.local, "batch.txt")
        with open(batch, "w", encoding="utf-8") as out:
            out.write("get no-such-file.bin\n")
        result = self.run_vexa("sftp", "-b", batch, self.remote_operand(self.remote))
        self.assertRan(result, 1)
        self.assertEqual(len(log_lines(result.stdout)), 1, describe(result))

    def test_rsync_uploads_and_downloads_a_tree_with_awkward_names(self):
        tree = os.path.join(self.local, "tree")
        for name, size in AWKWARD_TREE.items():
            make_file(os.path.join(tree, name), size)
        want = tree_digest(tree)
        # The target directory's own name needs quoting on the remote side too.
        remote_tree = os.path.join(self.remote, "it's a tree; $(touch pwned)")

        result = self.run_vexa("rsync", tree + "/", self.remote_operand(remote_tree))
        self.assertRan(result)
        self.assertEqual(log_lines(result.stdout), [], describe(result))
        self.assertOneLaunch("WinScp")
        self.assertEqual(tree_digest(remote_tree), want)

        back = os.path.join(self.local, "back tree")
        result = self.run_vexa("rsync", self.remote_operand(remote_tree + "/"), back)
        self.assertRan(result)
        self.assertEqual(tree_digest(back), want)
        for place in (self.local, self.remote, self.sandbox.remote, self.sandbox.home):
            self.assertFalse(os.path.exists(os.path.join(place, "pwned")), place)


if __name__ == "__main__":
    unittest.main()
