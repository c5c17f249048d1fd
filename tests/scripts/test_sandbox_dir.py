#!/usr/bin/env python3
"""The sandbox (sandbox/sandbox.py, as scripts/sandbox.sh runs it) and the
directory it is given: start makes DIR with mode 0700 or takes over only a
folder of this user's with mode 0700 that is empty or holds a sandbox of its
own making, below folders nobody else may change; it writes no file through
a link; stop runs no program that the state file names, and ends and removes
only what start made. Cases with another user's folders run as root (with
the user nobody) and skip otherwise."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("VEXA_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
SANDBOX = os.path.join(SOURCE_DIR, "sandbox", "sandbox.py")
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from process_state import alive  # noqa: E402
import skips  # noqa: E402

NOBODY = 65534


def as_nobody(*command):
    subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
                   + list(command), check=True, stdin=subprocess.DEVNULL)


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as source:
            return source.read()
    except OSError:
        return b""


def snapshot(path):
    """What a file is: its contents and mode (or None when it is gone)."""
    try:
        with open(path, "rb") as source:
            return source.read(), stat.S_IMODE(os.lstat(path).st_mode)
    except FileNotFoundError:
        return None


class SandboxDirTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vexa-sbxdir-")
        self.pids = []
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def sandbox(self, command, directory, *extra):
        """sandbox.py COMMAND --dir DIRECTORY; a start's processes are ended
        when the test ends, whatever happens to it in between."""
        result = subprocess.run([sys.executable, SANDBOX, command, "--dir", directory, "--build", BUILD_DIR]
                                + list(extra), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=180)
        if command == "start":
            self.addCleanup(self.end_started, directory)
            self.note_started(directory)
        return result

    def note_started(self, directory):
        try:
            with open(os.path.join(directory, "sandbox.json"), encoding="utf-8") as source:
                state = json.load(source)
        except (OSError, ValueError):
            return
        self.pids += [state["sshd_pid"], state["helper_pid"], state["services"]["pid"]]

    def end_started(self, directory):
        if os.path.exists(os.path.join(directory, "sandbox.json")):
            subprocess.run([sys.executable, SANDBOX, "stop", "--dir", directory], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=180)
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)

    def assertRan(self, result):
        self.assertEqual(result.returncode, 0,
                         "\n--- stdout\n%s--- stderr\n%s" % (result.stdout, result.stderr))

    def need_root(self):
        if os.geteuid() != 0:
            self.skipTest("another user's folder needs root to make (and the user nobody)")


class Refusals(SandboxDirTest):
    def foreign_folder_with_link(self):
        """Another user's folder, open to all, with a link where
        start writes env.sh, to a file of ours."""
        self.need_root()
        os.chmod(self.work, 0o711)  # nobody may pass through
        folder = os.path.join(self.work, "H")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        os.chown(folder, NOBODY, NOBODY)
        as_nobody("ln", "-s", self.victim, os.path.join(folder, "env.sh"))
        return folder

    def our_folder_with_files(self, mode):
        """A folder of ours that start did not make, as `mkdir -p` leaves it
        (mode 0755) or closed (0700), with notes of ours in home/."""
        folder = os.path.join(self.work, "P")
        os.makedirs(os.path.join(folder, "home", "notes"))
        os.chmod(folder, mode)
        self.keep = os.path.join(folder, "home", "notes", "precious.txt")
        with open(self.keep, "w", encoding="utf-8") as out:
            out.write("keep\n")
        return folder

    def link_to_fresh_folder(self):
        real = os.path.join(self.work, "real")
        os.mkdir(real, 0o700)
        os.symlink(real, os.path.join(self.work, "link"))
        return os.path.join(self.work, "link")

    def below_foreign_folder(self):
        """A folder that does not exist yet, in another user's open folder
        (which could rename it away and put a link in its place)."""
        self.need_root()
        os.chmod(self.work, 0o711)
        open_folder = os.path.join(self.work, "open")
        os.mkdir(open_folder)
        os.chmod(open_folder, 0o777)
        os.chown(open_folder, NOBODY, NOBODY)
        return os.path.join(open_folder, "box")

    def test_start_refuses_a_folder_it_may_not_take_and_stop_leaves_it_alone(self):
        cases = [
            ("another user's open folder", self.foreign_folder_with_link, "is not this user's", []),
            ("a folder of ours as mkdir -p makes it", lambda: self.our_folder_with_files(0o755),
             "has mode 0755, not 0700", ["--own-ssh"]),
            ("a closed folder of ours with files no sandbox made",
             lambda: self.our_folder_with_files(0o700), "holds files that no sandbox made", ["--own-ssh"]),
            ("a link to a fresh folder of ours", self.link_to_fresh_folder, "is a symbolic link", []),
            ("a new folder in another user's open folder", self.below_foreign_folder,
             "which another user may change", []),
        ]
        for name, make, refusal, options in cases:
            with self.subTest(name):
                self.work = tempfile.mkdtemp(prefix="vexa-sbxdir-")
                self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
                self.victim = os.path.join(self.work, "V")
                with open(self.victim, "w", encoding="utf-8") as out:
                    out.write("a file of ours\n")
                os.chmod(self.victim, 0o600)
                self.keep = None
                folder = make()
                before = {path: snapshot(path) for path in (self.victim, self.keep) if path}

                start = self.sandbox("start", folder, *options)
                self.assertNotEqual(start.returncode, 0, start.stdout)
                self.assertIn(refusal, start.stderr)
                self.assertFalse(os.path.lexists(os.path.join(folder, "sandbox.json")))
                self.sandbox("stop", folder)
                self.assertEqual({path: snapshot(path) for path in before}, before)


class Lifecycle(SandboxDirTest):
    def test_a_new_folder_is_made_closed_taken_again_and_written_without_following_links(self):
        folder = os.path.join(self.work, "not", "there", "yet")
        self.assertRan(self.sandbox("start", folder))
        status = os.lstat(folder)
        self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (os.getuid(), 0o700))
        self.assertRan(self.sandbox("stop", folder))
        # What it made is its to take again, and a link in place of one of its
        # files is replaced, not followed.
        victim = os.path.join(self.work, "V")
        with open(victim, "w", encoding="utf-8") as out:
            out.write("a file of ours\n")
        os.chmod(victim, 0o600)
        before = snapshot(victim)
        os.unlink(os.path.join(folder, "env.sh"))
        os.symlink(victim, os.path.join(folder, "env.sh"))
        self.assertRan(self.sandbox("start", folder))
        self.assertEqual(snapshot(victim), before)
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(folder, "env.sh")).st_mode))
        self.assertRan(self.sandbox("stop", folder))

    def test_stop_runs_no_program_that_the_state_file_names(self):
        folder = os.path.join(self.work, "box")
        self.assertRan(self.sandbox("start", folder))
        # A build directory of someone else's making, whose configured Python
        # leaves a mark when it is run.
        fake_build = os.path.join(self.work, "fake-build")
        os.mkdir(fake_build)
        mark = os.path.join(self.work, "ran")
        script = os.path.join(fake_build, "python")
        with open(script, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\necho \"$@\" >%s\n" % mark)
        os.chmod(script, 0o755)
        with open(os.path.join(fake_build, "CMakeCache.txt"), "w", encoding="utf-8") as out:
            out.write("VEXA_TEST_PYTHON:FILEPATH=%s\n" % script)
        state_file = os.path.join(folder, "sandbox.json")
        with open(state_file, encoding="utf-8") as source:
            state = json.load(source)
        state["build_dir"] = fake_build
        with open(state_file, "w", encoding="utf-8") as out:
            json.dump(state, out)

        self.assertRan(self.sandbox("stop", folder))
        self.assertFalse(os.path.exists(mark), "stop ran the program that the state file named")
        self.assertEqual([pid for pid in self.pids if alive(pid)], [], "stop left the sandbox running")

    def test_stop_ends_no_process_that_only_names_the_sandbox(self):
        folder = os.path.join(self.work, "box")
        self.assertRan(self.sandbox("start", folder, "--own-ssh"))
        # Not started by the sandbox, nor from its account's shell: a process
        # whose title says it is a shared login with a socket in the
        # sandbox's home.
        title = "ssh: %s/home/.ssh/vxl-decoy [mux]" % folder
        decoy = subprocess.Popen(["bash", "-c", 'exec -a "$0" sleep 600', title], stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(decoy.wait)
        self.addCleanup(decoy.kill)
        deadline = time.monotonic() + 60
        while not command_line(decoy.pid).startswith(title.encode()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(command_line(decoy.pid).startswith(title.encode()))
        self.assertRan(self.sandbox("stop", folder))
        self.assertIsNone(decoy.poll(), "stop ended a process the sandbox did not start")
        self.assertFalse(os.path.exists(os.path.join(folder, "home")))


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    sys.exit(skips.suite_status(result))
