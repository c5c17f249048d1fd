"""`vexa_cloud config` run after run and in homes of every length, read and
used by the real ssh against the sandbox: the options a run keeps from the
one before, where the shared logins' sockets go, a center's name typed in
capitals, and the global switches that config refuses."""

import os
import shutil
import stat
import tempfile
import unittest

from e2e_support import BUILD_DIR, CENTER, SandboxTestCase, describe, settled_options

TRANSFER = CENTER + "-files"
INCLUDE = "Include ~/.ssh/vexa_cloud.conf\n"
# A socket's path on Linux, and what the generated names take of it: "/",
# the prefix, ssh's %C and the 17 characters ssh adds while it makes one.
SOCKET_PATH_LIMIT = 107
SOCKET_NAME = len("/vxl-") + 40 + 17


def fits(folder):
    return len(folder) + SOCKET_NAME <= SOCKET_PATH_LIMIT


def closed_above(path):
    """Whether `path` and every folder above it are root's or this user's,
    and closed to other writers."""
    while True:
        status = os.lstat(path)
        if status.st_uid not in (0, os.getuid()) or status.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


class OwnConfigTestCase(SandboxTestCase):
    """Runs config and ssh in the sandbox, in its home or in one of the
    test's making; ends the shared logins it started."""

    def setUp(self):
        super().setUp()
        self.ssh_dir = os.path.join(self.sandbox.home, ".ssh")
        with open(os.path.join(self.ssh_dir, "config"), encoding="utf-8") as config:
            self.user_config = config.read()
        self.shared = []  # (alias, environment) of the shared logins to end

    def tearDown(self):
        # While the configuration that names their sockets is still there.
        for alias, env in self.shared:
            self.ssh("-O", "exit", alias, env=env)
        with open(os.path.join(self.ssh_dir, "config"), "w", encoding="utf-8") as out:
            out.write(self.user_config)
        for name in ("vexa_cloud.conf", "config.vexa_cloud-backup", "vexa_cloud_known_hosts"):
            if os.path.lexists(os.path.join(self.ssh_dir, name)):
                os.unlink(os.path.join(self.ssh_dir, name))
        super().tearDown()

    def ssh(self, *args, env=None):
        # An -O command or -G asks about the shared login as it is: a transfer
        # alias would otherwise start one first.
        if "-O" in args or "-G" in args:
            env = dict(env or {}, VEXA_CLOUD_NO_AHEAD="1")
        return self.sandbox.run(list(args), program="ssh", cwd=self.local, env=env)

    def share_ends_at_teardown(self, *aliases, env=None):
        """Ends the shared logins of `aliases` (both of the center's by
        default) when the test ends, however."""
        self.shared += [(alias, env) for alias in aliases or (CENTER, TRANSFER)]

    def effective(self, host=CENTER, env=None):
        result = self.ssh("-G", host, env=env)
        self.assertRan(result)
        return settled_options(result.stdout)


class ConfigMemoryTest(OwnConfigTestCase):
    TAG = "om"

    def test_a_run_keeps_each_option_not_given_anew_until_reset(self):
        account, key = self.account, self.sandbox.key
        other_key = os.path.join(self.local, "my key.id")
        shutil.copyfile(key, other_key)
        os.chmod(other_key, 0o600)
        self.share_ends_at_teardown()
        kept = "vexa_cloud config: kept from its last run: %s (--reset forgets them)\n"
        # (the options given, then what the file gives CENTER: account, key,
        # pinned; and the note on what was kept, if anything was)
        steps = [
            (["-l", account, "-i", key, "--unpinned", CENTER], account, key, False, ""),
            ([], account, key, False, kept % ("-l %s -i %s --unpinned %s" % (account, key, CENTER))),
            (["-i", other_key], account, other_key, False,
             kept % ("-l %s --unpinned %s" % (account, CENTER))),
            ([], account, other_key, False,
             kept % ("-l %s -i '%s' --unpinned %s" % (account, other_key, CENTER))),
            (["--reset", "-l", account], account, None, True, ""),
            ([], account, None, True, kept % ("-l " + account)),
            (["--reset"], None, None, True, ""),
        ]
        local_user = self.effective("github.com")["user"]
        for number, (given, user, identity, pinned, note) in enumerate(steps, 1):
            with self.subTest("run %d: config %s" % (number, " ".join(given))):
                result = self.run_vexa("config", *given)
                self.assertRan(result)
                self.assertEqual(result.stdout, INCLUDE)
                self.assertEqual(result.stderr, note)
                # The Include of the generated file is not installed here: ssh
                # reads it through -F.
                generated = os.path.join(self.ssh_dir, "vexa_cloud.conf")
                options = self.effective_in(generated)
                self.assertEqual(options["user"], user or local_user)
                if identity:
                    self.assertEqual(options["identityfile"], identity)
                    self.assertEqual(options["identitiesonly"], "yes")
                else:
                    self.assertEqual(options["identitiesonly"], "no")
                self.assertEqual(options["stricthostkeychecking"], "accept-new" if pinned else "false")
                # What the file keeps is there to read.
                with open(generated, encoding="utf-8") as text:
                    header = text.read().split("\nHost ", 1)[0]
                for flag, value in (("-l", user), ("-i", identity)):
                    line = "# vexa_cloud config: %s %s\n" % (flag, value)
                    self.assertEqual(line in header, value is not None, header)

        # The account a bare run kept is the one the next login uses.
        self.assertRan(self.run_vexa("config", "--install", "-l", account, "-i", key))
        self.assertRan(self.run_vexa("config"))
        login = self.ssh(CENTER, 'echo "$USER"')
        self.assertRan(login)
        self.assertEqual(login.stdout, account + "\n")

    def effective_in(self, config, host=CENTER):
        result = self.ssh("-G", "-F", config, host)
        self.assertRan(result)
        return settled_options(result.stdout)

    def test_a_center_typed_in_capitals_is_the_center(self):
        # Read a second time in lower case, a name typed in capitals may keep
        # a shared login of its own.
        self.share_ends_at_teardown(CENTER, TRANSFER, CENTER.upper(), TRANSFER.upper())
        self.assertRan(self.run_vexa("config", "--install", "-l", self.account, "-i",
                                     self.sandbox.key))
        login = self.ssh(CENTER.upper(), 'echo "$USER"')
        self.assertRan(login)
        self.assertEqual(login.stdout, self.account + "\n")
        files = self.ssh(TRANSFER.upper(), "echo files")
        self.assertRan(files)
        self.assertEqual(files.stdout, "files\n")
        # The login route, then the transfer route, through the proxy.
        routes = [entry.get("operate") for entry in self.services_seen("routes")]
        self.assertEqual(routes, ["putty", "WinScp"])

    def test_the_global_switches_are_refused(self):
        generated = os.path.join(self.ssh_dir, "vexa_cloud.conf")
        cases = [
            (["-s", "config"], "--select does"),
            (["config", "-l", self.account, "-D"], "--debug does"),
            (["--debug", "--select", "config", "--install"], "--select and --debug do"),
        ]
        for words, refused in cases:
            with self.subTest(" ".join(words)):
                result = self.run_vexa(*words)
                self.assertRan(result, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "vexa_cloud config: %s not apply to config, which "
                                 "connects nowhere\n" % refused)
                self.assertFalse(os.path.exists(generated))
                with open(os.path.join(self.ssh_dir, "config"), encoding="utf-8") as config:
                    self.assertEqual(config.read(), self.user_config)


class SocketHomesTest(OwnConfigTestCase):
    """Homes whose paths are 14 to 100 characters long: both aliases log in
    whatever the home, and share their logins wherever a socket's path fits."""

    TAG = "os"

    def make_home(self, length):
        """A home whose path has `length` characters (14 or more), and the
        environment in which it is the user's: its own user database."""
        base = tempfile.mkdtemp(prefix="h", dir="/tmp")
        self.addCleanup(shutil.rmtree, base, True)
        self.assertLessEqual(len(base), length)
        home = base if len(base) == length else base + "/" + "d" * (length - len(base) - 1)
        os.makedirs(home, mode=0o700, exist_ok=True)
        self.assertEqual(len(home), length)
        passwd = os.path.join(self.local, "passwd-%d" % length)
        with open(self.sandbox.path("nss", "passwd"), encoding="utf-8") as source:
            entries = [line.split(":") for line in source.read().splitlines()]
        for entry in entries:
            if entry[2] == str(os.getuid()):
                entry[5] = home
        with open(passwd, "w", encoding="utf-8") as out:
            out.write("".join(":".join(entry) + "\n" for entry in entries))
        return home, {"NSS_WRAPPER_PASSWD": passwd, "VEXA_TEST_PASSWD": passwd, "HOME": home}

    def runtime_folder(self):
        """A fresh private folder with a short path, where a session's
        XDG_RUNTIME_DIR would be, whatever folder the checkout is in: under
        /run for root (as /run/user/UID is), else in the user's own runtime
        folder or the build tree, the first that is closed above; removed
        afterwards."""
        if os.geteuid() == 0:
            places = ["/run"]
        else:
            places = [os.environ.get("XDG_RUNTIME_DIR", ""), "/run/user/%d" % os.getuid(), BUILD_DIR]
        for place in places:
            if os.path.isabs(place) and os.path.isdir(place) and closed_above(place) and \
                    fits(os.path.join(place, "rtXXXXXXXX")):
                folder = tempfile.mkdtemp(prefix="rt", dir=place)
                self.addCleanup(shutil.rmtree, folder, True)
                return folder
        self.skipTest("none of %s is closed to other users with room for a runtime folder's sockets"
                      % ", ".join(place for place in places if place))

    def test_both_aliases_log_in_whatever_the_home_and_share_where_a_socket_fits(self):
        for length, with_runtime in [(14, False), (30, False), (40, False), (41, False),
                                     (60, False), (100, False), (41, True), (100, True)]:
            with self.subTest(home=length, runtime=with_runtime):
                home, env = self.make_home(length)
                runtime = self.runtime_folder() if with_runtime else ""
                env["XDG_RUNTIME_DIR"] = runtime
                self.share_ends_at_teardown(env=env)
                result = self.run_vexa("config", "--install", "-l", self.account, "-i",
                                       self.sandbox.key, env=env)
                self.assertRan(result)
                self.assertEqual(result.stdout, INCLUDE)
                notes = result.stderr.splitlines()
                self.assertEqual(notes[-1], "vexa_cloud config: added to %s/.ssh/config" % home)
                if fits(home + "/.ssh"):
                    folder = home + "/.ssh"
                    self.assertEqual(notes[:-1], [])
                elif runtime:
                    folder = runtime
                    self.assertEqual(len(notes), 2, result.stderr)
                    self.assertIn("they go in %s, which is there while this user has a session"
                                  % runtime, notes[0])
                else:
                    folder = None
                    self.assertEqual(len(notes), 2, result.stderr)
                    self.assertTrue(notes[0].endswith(
                        "and no private runtime folder (XDG_RUNTIME_DIR) has room for them: "
                        "every connection logs in on its own"), notes[0])
                for alias in (CENTER, TRANSFER):
                    self.assertLogsIn(alias, env, shared=folder)
                    self.ssh("-O", "exit", alias, env=env)

    def test_a_runtime_folder_that_is_gone_leaves_the_logins_unshared(self):
        home, env = self.make_home(100)
        runtime = self.runtime_folder()
        env["XDG_RUNTIME_DIR"] = runtime
        self.share_ends_at_teardown(env=env)
        self.assertRan(self.run_vexa("config", "--install", "-l", self.account, "-i",
                                     self.sandbox.key, env=env))
        # The session ended, as for a job that cron starts.
        os.rmdir(runtime)
        for alias in (CENTER, TRANSFER):
            self.assertLogsIn(alias, env, shared=None)

    def assertLogsIn(self, alias, env, shared):
        """`alias` logs in and runs a command; with `shared`, a folder, its
        login stays there for the next connection."""
        login = self.ssh(alias, "echo through", env=env)
        self.assertRan(login)
        self.assertEqual(login.stdout, "through\n")
        check = self.ssh("-O", "check", alias, env=env)
        if shared is None:
            self.assertNotEqual(check.returncode, 0, describe(check))
            return
        self.assertRan(check)
        self.assertIn("Master running", check.stderr)
        socket = self.effective(alias, env)["controlpath"]
        self.assertEqual(os.path.dirname(socket), shared)
        self.assertTrue(stat.S_ISSOCK(os.stat(socket).st_mode), socket)


if __name__ == "__main__":
    unittest.main()
