"""vexa_cloud sshfs: a remote directory mounted through the tunnel, written and
read through the mount, and unmounted."""

import os
import shutil
import subprocess
import unittest

from e2e_support import CENTER, SandboxTestCase, describe, log_lines, make_file, sha256

MB = 1 << 20


def fusermount():
    return shutil.which("fusermount3") or shutil.which("fusermount")


def unmount(mountpoint, lazy=False):
    command = [fusermount(), "-u"] + (["-z"] if lazy else []) + [mountpoint]
    return subprocess.run(command, capture_output=True, text=True)


class SshfsTest(SandboxTestCase):
    TAG = "e2e-sshfs"

    @classmethod
    def setUpClass(cls):
        # Only the machine can stop this test, never the program under test.
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("/dev/fuse is absent (no FUSE on this machine)")
        if not shutil.which("sshfs") or not fusermount():
            raise unittest.SkipTest("sshfs or fusermount is not installed (scripts/install-deps.sh)")
        super().setUpClass()
        try:
            reason = cls.mount_refusal()
        except BaseException:
            cls.tearDownClass()
            raise
        if reason:
            cls.tearDownClass()
            raise unittest.SkipTest("this machine does not permit FUSE mounts: " + reason)

    @classmethod
    def mount_refusal(cls):
        """Why a plain sshfs mount against the sandbox's sshd fails, or None."""
        probe = os.path.join(cls.workdir, "probe-mount")
        os.mkdir(probe)
        result = subprocess.run(
            ["sshfs", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + cls.sandbox.key,
             "-p", str(cls.sandbox.ports["sshd"]), "%s@127.0.0.1:%s" % (cls.account, cls.sandbox.remote), probe],
            env=cls.sandbox.env(), capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
        if result.returncode == 0 and os.path.ismount(probe):
            unmount(probe)
            return None
        text = result.stderr.strip()
        if any(sign in text for sign in ("fuse", "permitted", "/dev/fuse", "fusermount")):
            return text
        raise AssertionError("a plain sshfs mount failed for another reason: " + text)

    def test_mount_write_read_unmount(self):
        share = os.path.join(self.remote, "share")
        os.mkdir(share)
        served_sum = make_file(os.path.join(share, "served by the center.bin"), 4 * MB + 5)
        mountpoint = os.path.join(self.local, "mnt")
        os.mkdir(mountpoint)
        try:
            result = self.run_vexa("sshfs", "%s@%s:%s" % (self.account, CENTER, share), mountpoint)
            self.assertRan(result)
            self.assertEqual(log_lines(result.stdout), [], describe(result))
            self.assertOneLaunch("WinScp")
            self.assertTrue(os.path.ismount(mountpoint), describe(result))

            # Read through the mount what the center holds.
            self.assertEqual(sha256(os.path.join(mountpoint, "served by the center.bin")), served_sum)
            # Write through the mount and find it on the center.
            written = os.path.join(mountpoint, "written through the mount.bin")
            with open(written, "wb") as out:
                for _ in range(3):
                    out.write(os.urandom(MB))
                out.flush()
                os.fsync(out.fileno())
            written_sum = sha256(written)
            self.assertEqual(sha256(os.path.join(share, "written through the mount.bin")), written_sum)
            self.assertEqual(sorted(os.listdir(mountpoint)),
                             ["served by the center.bin", "written through the mount.bin"])

            done = unmount(mountpoint)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertFalse(os.path.ismount(mountpoint))
            self.assertEqual(os.listdir(mountpoint), [])
        finally:
            if os.path.ismount(mountpoint):
                unmount(mountpoint, lazy=True)

    def test_a_key_path_is_one_option_value(self):
        # sshfs splits its option list at commas: unescaped, this key file
        # would make it run `touch` in place of ssh.
        keys = os.path.join(self.local, "keys, one 'and' \\ two")
        os.mkdir(keys)
        key = os.path.join(keys, "id,ssh_command=touch MARKER")
        shutil.copyfile(self.sandbox.key, key)
        mountpoint = os.path.join(self.local, "mnt")
        os.mkdir(mountpoint)
        try:
            result = self.run_vexa("sshfs", "-i", key, "%s@%s:%s" % (self.account, CENTER, self.remote),
                                   mountpoint)
            self.assertRan(result)
            self.assertEqual([name for name in os.listdir(self.local) if name.startswith("MARKER")], [])
            self.assertTrue(os.path.ismount(mountpoint), describe(result))
            self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        finally:
            if os.path.ismount(mountpoint):
                unmount(mountpoint, lazy=True)

    def test_upload_orientation_is_refused_after_the_route_query(self):
        mountpoint = os.path.join(self.local, "mnt")
        os.mkdir(mountpoint)
        result = self.run_vexa("sshfs", mountpoint, "%s@%s:%s" % (self.account, CENTER, self.remote))
        self.assertRan(result, 1)
        self.assertFalse(os.path.ismount(mountpoint))
        lines = log_lines(result.stdout)
        self.assertEqual(len(lines), 1, describe(result))
        self.assertRegex(lines[0], r"^caller=\S+ err=\"Syntax error: user, center or file is empty")
        self.assertEqual([entry["service"] for entry in self.sandbox.service_log()], ["routes", "tunnel"])


if __name__ == "__main__":
    unittest.main()
