"""Local names and accounts that look like options, replayed against the real
scp, sftp, sshfs, rsync and ssh: each would run a command (which leaves a
marker file) if a tool took it for an option. No marker may appear."""

import os
import shutil
import sys

from e2e_support import CENTER, SandboxTestCase, describe, log_lines, settled_options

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

    def test_a_download_with_more_than_one_target_is_refused(self):
        # A second remote-looking operand once became a local file of that
        # name and the last operand was dropped; so was any third one.
        for label, args in [
            ("scp", ["scp", "{R}/a.txt", "{R}/b.txt", "dir"]),
            ("scp, three local", ["scp", "{R}/a.txt", "x", "y", "z"]),
            ("rsync", ["rsync", "{R}/a.txt", "{R}/b.txt", "dir"]),
            ("sshfs", ["sshfs", "{R}", "mnt", "extra"]),
        ]:
            with self.subTest(label):
                self.sandbox.set_scenario()
                self.local = self.fresh("local")
                self.remote = self.fresh("remote", self.sandbox.remote)
                for name in ("a.txt", "b.txt"):
                    with open(os.path.join(self.remote, name), "w") as out:
                        out.write(name + "\n")
                words = [word.replace("{R}", self.remote_operand(self.remote)) for word in args]
                result = self.run_vexa(*words, timeout=60)
                self.assertRan(result, 1)
                lines = log_lines(result.stdout)
                self.assertTrue(lines and "Syntax error" in lines[0], describe(result))
                self.assertEqual(self.sandbox.service_log(), [])
                self.assertEqual(os.listdir(self.local), [], describe(result))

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


class HostileConfigTest(SandboxTestCase):
    """`vexa_cloud config` given an account, a key path and a program path
    made to break out of the ssh configuration or the shell line of its
    ProxyCommand: a refusal in one line, or a configuration that the real ssh
    reads and logs in with; never a command run, never an ssh left unusable."""

    # Short: the pinned center's shared login keeps its socket under the
    # sandbox home, and a socket path has room for 107 bytes only.
    TAG = "hc"

    def setUp(self):
        super().setUp()
        self.ssh_dir = os.path.join(self.sandbox.home, ".ssh")
        with open(os.path.join(self.ssh_dir, "config")) as config:
            self.user_config = config.read()

    def tearDown(self):
        config = os.path.join(self.ssh_dir, "config")
        if os.path.lexists(config):
            os.unlink(config)
        with open(config, "w") as out:
            out.write(self.user_config)
        os.chmod(config, 0o600)
        for name in ("vexa_cloud.conf", "config.vexa_cloud-backup", "vexa_cloud_known_hosts"):
            if os.path.lexists(os.path.join(self.ssh_dir, name)):
                os.unlink(os.path.join(self.ssh_dir, name))
        super().tearDown()

    def ssh(self, *args):
        # No shared login: each call logs in, through the proxy, itself (and
        # a transfer alias starts none ahead of it).
        return self.sandbox.run(["-o", "ControlPath=none"] + list(args), program="ssh",
                                cwd=self.local, env={"VEXA_CLOUD_NO_AHEAD": "1"})

    def effective(self, host=CENTER):
        result = self.sandbox.run(["-G", host], program="ssh", cwd=self.local,
                                  env={"VEXA_CLOUD_NO_AHEAD": "1"})
        self.assertRan(result)
        return settled_options(result.stdout)

    def ssh_files(self):
        files = {}
        for name in sorted(os.listdir(self.ssh_dir)):
            with open(os.path.join(self.ssh_dir, name), "rb") as source:
                files[name] = source.read()
        return files

    def assertNoMarker(self, result, *more):
        for where in (self.local, self.sandbox.home, self.sandbox.remote) + more:
            for here, dirs, names in os.walk(where):
                made = [name for name in dirs + names if name.startswith(MARKER)]
                self.assertEqual(made, [], "a marker appeared in %s%s" % (here, describe(result)))

    def assertLogsIn(self):
        result = self.ssh(CENTER, "echo through")
        self.assertRan(result)
        self.assertEqual(result.stdout, "through\n")
        self.assertOneLaunch("putty")
        return result

    def test_accounts_that_are_no_account_names_are_refused(self):
        refusal = ('" is refused: an account holds only letters, digits, ".", "_" and "-", '
                   'and does not begin with "-"\n')
        for account in ["a$(touch${IFS}%s)" % MARKER, "o'neil", "#x", "a b",
                        "a`touch %s`" % MARKER, "-oProxyCommand=touch " + MARKER, 'a"b', "a\\"]:
            with self.subTest(account):
                before = self.ssh_files()
                result = self.run_vexa("config", "--install", "--user=" + account)
                self.assertRan(result, 1)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith('vexa_cloud config: the account "'),
                                describe(result))
                self.assertTrue(result.stderr.endswith(refusal), describe(result))
                self.assertEqual(self.ssh_files(), before)
                # The user's ssh still reads its configuration.
                self.assertEqual(self.effective("github.com")["hostname"], "github.com")
                self.assertNoMarker(result)

    def test_key_paths_of_any_name_are_written_as_they_are(self):
        for folder in ["it's \"quoted\", $(touch %s) `touch %s`" % (MARKER, MARKER),
                       "two  blanks\\ #hash; x|y&z 100%"]:
            with self.subTest(folder):
                key = os.path.join(self.local, folder, "key")
                os.makedirs(os.path.dirname(key))
                shutil.copyfile(self.sandbox.key, key)
                os.chmod(key, 0o600)
                result = self.run_vexa("config", "--install", "-l", self.account, "-i", key)
                self.assertRan(result)
                self.assertEqual(self.effective()["identityfile"], key.replace("%", "%%"))
                # With IdentitiesOnly, that key is the only one ssh offers.
                login = self.assertLogsIn()
                self.assertNoMarker(login)
                self.sandbox.set_scenario()

    def test_a_program_path_with_shell_syntax_is_what_the_proxy_command_runs(self):
        folder = os.path.join(self.workdir, "it's a $(touch %s) `touch %s`; dir" % (MARKER, MARKER))
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, os.path.basename(self.sandbox.program))
        shutil.copy2(self.sandbox.program, program)
        result = self.run_vexa("config", "--install", "-l", self.account, "-i", self.sandbox.key,
                               program=program)
        self.assertRan(result)
        self.assertEqual(self.effective()["proxycommand"],
                         "%s proxy '%%r'@%s" % (proxy_command_word(program), CENTER))
        login = self.assertLogsIn()
        self.assertNoMarker(login, folder)

    def test_install_makes_the_pinning_serve_or_says_why_not(self):
        include = "Include ~/.ssh/vexa_cloud.conf\n"
        backup = os.path.join(self.ssh_dir, "config.vexa_cloud-backup")
        cases = [
            # (label, the file before, the note's text after "vexa_cloud config: ")
            ("after a Host * block that turns checking off",
             "Host *\n\tStrictHostKeyChecking no\n\tUserKnownHostsFile /dev/null\nInclude\t"
             "~/.ssh/vexa_cloud.conf\n",
             "moved the Include to the top of {config}: at line 4 it stood inside a Host or Match "
             "block (the previous file is {backup})"),
            ("at the top level, after a line that turns checking off",
             "StrictHostKeyChecking no\n" + include,
             # The first alias of the generated file that the line defeats.
             "moved the Include to the top of {config}: where it stood, ssh -G {alias} gives "
             "stricthostkeychecking false instead of accept-new (the previous file is {backup})"),
            ("where it serves, written with a tab", "# mine\nInclude\t~/.ssh/vexa_cloud.conf\n",
             "{config} includes it already"),
        ]
        config = os.path.join(self.ssh_dir, "config")
        for label, before, note in cases:
            with self.subTest(label):
                with open(config, "w") as out:
                    out.write(before + self.user_config)
                result = self.run_vexa("config", "--install", "-l", self.account, "-i",
                                       self.sandbox.key)
                self.assertRan(result)
                with open(os.path.join(self.ssh_dir, "vexa_cloud.conf")) as generated:
                    alias = generated.read().split("\nHost ", 1)[1].split()[0]
                self.assertEqual(result.stderr, "vexa_cloud config: %s\n"
                                 % note.format(config=config, backup=backup, alias=alias))
                options = self.effective()
                self.assertEqual(options["hostkeyalias"], "vexa_cloud-" + CENTER)
                self.assertEqual(options["stricthostkeychecking"], "accept-new")
                self.assertEqual(options["userknownhostsfile"],
                                 os.path.join(self.ssh_dir, "vexa_cloud_known_hosts"))
                self.assertTrue(options["proxycommand"].endswith(" proxy '%%r'@%s" % CENTER))

    def test_install_reads_no_device_and_waits_on_no_fifo(self):
        config = os.path.join(self.ssh_dir, "config")
        for label, make in [("a link to /dev/zero", lambda: os.symlink("/dev/zero", config)),
                            ("a FIFO", lambda: os.mkfifo(config, 0o600))]:
            with self.subTest(label):
                os.unlink(config)
                make()
                result = self.run_vexa("config", "--install", timeout=60)
                self.assertRan(result, 1)
                self.assertEqual(result.stderr,
                                 "vexa_cloud config: read %s: not a regular file\n" % config)
                self.assertFalse(os.path.exists(config + ".vexa_cloud-backup"))


def proxy_command_word(path):
    """A path as the generated ProxyCommand writes it: in single quotes, with
    a quote or a backslash between them, after a backslash."""
    return "'" + "".join("'\\%s'" % c if c in "'\\" else c for c in path) + "'"
