"""Local names and accounts that look like options, replayed against the real
scp, sftp, sshfs, rsync and ssh: each would run a command (which leaves a
marker file) if a tool took it for an option. No marker may appear."""

import os
import shutil
import sys

from e2e_support import CENTER, SandboxTestCase, describe, log_lines

MARKER = "MARKER"
# The rsync launcher's syntax error ends with its examples, not a log line.
SYNTAX_STARTS = ("Syntext error", "Syntax error")


class HostileOperandTest(SandboxTestCase):
    TAG = "e2e-hostile"

    def remote_operand(self, path, account=None):
        return "%s@%s:%s" % (account or self.account, CENTER, path)

    def assertNoMarker(self, result):
        # The command may get more words after the marker's name
        # ("MARKER@127.0.0.1"), which touch makes files of as well.
        for where in (self.local, self.remote):
            made = [name for name in os.listdir(where) if name.startswith(MARKER)]
            self.assertEqual(made, [], "a marker appeared in %s%s" % (where, describe(result)))

    def test_local_names_that_look_like_options_stay_files(self):
        # (label, files made in the local folder, arguments after `--`,
        #  the file each launch must leave: (side, name))
        plain = "plain.txt"
        proxy = "-oProxyCommand=touch " + MARKER
        rsh = "--rsh=sh -c 'touch %s'" % MARKER
        remote_shell = "-etouch " + MARKER
        sshfs_command = "-ossh_command=touch " + MARKER
        cases = [
            ("scp upload", [proxy, plain], ["scp", "--", proxy, plain, "{R}/"], ("remote", proxy)),
            ("scp download", [], ["scp", "--", "{R}/" + plain, proxy], ("local", proxy)),
            ("rsync upload", [rsh], ["rsync", "--", rsh, "{R}/"], ("remote", rsh)),
            ("rsync download", [], ["rsync", "--", "{R}/" + plain, remote_shell],
             ("local", remote_shell)),
            # The mount point does not exist: sshfs must only fail to mount.
            ("sshfs mount point", [], ["sshfs", "--", "{R}", sshfs_command], None),
        ]
        for label, files, args, left in cases:
            with self.subTest(label):
                self.local = self.fresh("local")
                self.remote = self.fresh("remote", self.sandbox.remote)
                with open(os.path.join(self.remote, plain), "w") as out:
                    out.write("remote\n")
                for name in files:
                    with open(os.path.join(self.local, name), "w") as out:
                        out.write("local\n")
                words = [word.replace("{R}", self.remote_operand(self.remote)) for word in args]
                result = self.run_vexa(*words, timeout=60)
                self.assertNoMarker(result)
                if left:
                    side, name = left
                    folder = self.local if side == "local" else self.remote
                    self.assertTrue(os.path.isfile(os.path.join(folder, name)),
                                    "%s not copied as a file%s" % (name, describe(result)))
                    self.assertRan(result)

    def test_local_names_that_look_remote_never_change_the_direction(self):
        # What a shell's `*` gives when the folder holds a file named like a
        # remote operand: sorted names, the crafted one first.
        crafted = "%s@%s:plant" % (self.account, CENTER)
        for tool in ("scp", "rsync", "sshfs"):
            with self.subTest(tool):
                self.local = self.fresh("local")
                self.remote = self.fresh("remote", self.sandbox.remote)
                for name, text in ((crafted, ""), ("zz.txt", "mine\n")):
                    with open(os.path.join(self.local, name), "w") as out:
                        out.write(text)
                glob = sorted(os.listdir(self.local))
                self.assertEqual(glob[0], crafted)
                result = self.run_vexa(tool, *glob, self.remote_operand(self.remote + "/"), timeout=60)
                self.assertRan(result, 1)
                lines = log_lines(result.stdout)
                self.assertTrue(lines and "Syntax error" in lines[0], describe(result))
                self.assertEqual(self.sandbox.service_log(), [])
                with open(os.path.join(self.local, "zz.txt")) as kept:
                    self.assertEqual(kept.read(), "mine\n")
                self.assertEqual(os.listdir(self.remote), [])

    def test_local_names_that_look_remote_are_copied_as_files(self):
        # scp and rsync would connect to the host such a name gives, with the
        # user's key offered and host keys unchecked.
        crafted = "%s@127.0.0.1:src" % self.account
        for tool in ("scp", "rsync"):
            with self.subTest(tool):
                self.local = self.fresh("local")
                self.remote = self.fresh("remote", self.sandbox.remote)
                for name in ("a.txt", crafted):
                    with open(os.path.join(self.local, name), "w") as out:
                        out.write(name + "\n")
                result = self.run_vexa(tool, "a.txt", crafted, self.remote_operand(self.remote + "/"),
                                       timeout=60)
                self.assertRan(result)
                self.assertEqual(sorted(os.listdir(self.remote)), sorted(["a.txt", crafted]),
                                 describe(result))
                with open(os.path.join(self.remote, crafted)) as copied:
                    self.assertEqual(copied.read(), crafted + "\n")

    def test_remote_command_words_that_look_like_options_stay_words(self):
        # ssh reads options again after the destination, also after the
        # launcher's own "--".
        result = self.run_vexa("ssh", "%s@%s" % (self.account, CENTER), "--",
                               "-oProxyCommand=touch " + MARKER, timeout=60)
        self.assertNoMarker(result)
        # The center's shell gets the word (and may refuse it); only ssh's
        # own failure would be 255.
        self.assertNotEqual(result.returncode, 255, describe(result))
        self.assertOneLaunch("putty")

    def test_accounts_that_look_like_options_are_refused(self):
        account = "-oProxyCommand=touch " + MARKER
        cases = [
            ["ssh", "--", "%s@%s" % (account, CENTER), "true"],
            ["sftp", "--", "%s@%s" % (account, CENTER)],
            ["scp", "--", "f", self.remote_operand("/tmp/x", account)],
            ["sshfs", "--", self.remote_operand("/tmp", account), "mnt"],
            ["rsync", "--", "f", self.remote_operand("/tmp/x", account)],
        ]
        for args in cases:
            with self.subTest(args[0]):
                result = self.run_vexa(*args, timeout=60)
                self.assertNoMarker(result)
                self.assertRan(result, 1)
                lines = log_lines(result.stdout)
                self.assertTrue(lines and any(start in lines[0] for start in SYNTAX_STARTS),
                                describe(result))
                self.assertEqual(self.sandbox.service_log(), [])

    def test_each_tool_gets_only_the_standard_descriptors(self):
        # Stand-ins for the tools write down which descriptors they got; the
        # key-log file libcurl opens for SSLKEYLOGFILE is the one most likely
        # to leak.
        bin_dir = self.fresh("bin")
        report_dir = self.fresh("reports")
        stand_in = (
            "#!%s\n"
            "import os, sys\n"
            "def is_open(fd):\n"
            "    try:\n"
            "        os.fstat(fd)\n"
            "        return True\n"
            "    except OSError:\n"
            "        return False\n"
            "got = [str(fd) for fd in range(1024) if is_open(fd)]\n"
            "with open(os.path.join(%r, os.path.basename(sys.argv[0])), 'w') as out:\n"
            "    out.write(' '.join(got))\n" % (sys.executable, report_dir))
        for tool in ("ssh", "scp", "sftp", "sshfs", "rsync"):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as out:
                out.write(stand_in)
            os.chmod(path, 0o755)
        key_log = os.path.join(self.local, "keys.log")
        cases = [
            ["ssh", "%s@%s" % (self.account, CENTER), "true"],
            ["scp", "f", self.remote_operand("/tmp/x")],
            ["sftp", "%s@%s" % (self.account, CENTER)],
            ["sshfs", self.remote_operand("/tmp"), "mnt"],
            ["rsync", "f", self.remote_operand("/tmp/x")],
        ]
        for args in cases:
            with self.subTest(args[0]):
                self.sandbox.set_scenario()
                result = self.run_vexa(*args, timeout=60, env={"SSLKEYLOGFILE": key_log},
                                       path=bin_dir + ":/usr/bin:/bin")
                self.assertRan(result)
                with open(os.path.join(report_dir, args[0])) as report:
                    self.assertEqual(report.read(), "0 1 2", describe(result))
        self.assertTrue(os.path.exists(key_log), "libcurl never opened the key log")

    def fresh(self, kind, parent=None):
        folder = os.path.join(parent or self.workdir, "%s-%d" % (kind, len(os.listdir(parent or self.workdir))))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return folder
