"""The sandbox set up for the user's own ssh (`scripts/sandbox.sh start
--own-ssh`): the README's block of commands, run as written in a shell that
sourced own-ssh.sh, and `stop` ending what such a shell left running."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import CENTER, SOURCE_DIR, SandboxTestCase, describe, sandbox_module, sha256

README = os.path.join(SOURCE_DIR, "README.md")
HEADING = "### Try the own-ssh path in the sandbox"
# The README's other sandbox block, which no test runs as written.
FIRST_HEADING = "## Try it in the sandbox"
# The set-up step that both blocks begin with (scripts/sandbox.sh start runs it).
SET_UP = ["scripts/install-deps.sh", "--sandbox"]
# The system's tools that vexa_cloud starts.
VEXA_TOOLS = ("ssh", "scp", "sftp", "sshfs", "rsync")
# Where the README's block has the sandbox: the default directory.
README_DIR = "/tmp/vexa_cloud-sandbox"
README_PORT = "8888"

# A sanity check right after own-ssh.sh: nothing below may run unless the
# user database gives this uid the sandbox home, or it would write into the
# real ~/.ssh.
HOME_CHECK = ('[ "$(getent passwd "$(id -u)" | cut -d: -f6)" = "$HOME" ] || '
              '{ echo "own-ssh.sh: the user database does not know HOME" >&2; exit 99; }')


def readme_block(heading=HEADING):
    """The lines of the first indented block after the heading."""
    with open(README, encoding="utf-8") as source:
        text = source.read()
    lines = []
    for line in text[text.index(heading + "\n"):].splitlines()[1:]:
        if line.startswith("    "):
            lines.append(line[4:])
        elif lines and line.strip():
            break
    return lines


def words(line):
    return line.split("#", 1)[0].split()


def programs(lines):
    """The programs that a block's lines start: each command's first word,
    and for vexa_cloud the system tool it runs; not the shell's own commands
    and the tree's scripts."""
    found = set()
    for line in lines:
        for command in re.split(r";|&&|\|\|?", line.split("#", 1)[0]):
            command_words = [word for word in command.split() if not re.match(r"^\w+=", word)]
            if not command_words or command_words[0] in (".", "exit", "cd") or "/" in command_words[0]:
                continue
            if command_words[0] == "vexa_cloud":
                command_words = [word for word in command_words[1:] if not word.startswith("-")]
                if command_words[0] not in VEXA_TOOLS:
                    continue  # config, open: the program itself
            found.add(command_words[0])
    return found


def package_of(program):
    """The Debian package that holds `program` (on PATH), and whether it is
    essential (on every Debian system, so no set-up step names it)."""
    path = shutil.which(program)
    for candidate in dict.fromkeys([path, os.path.realpath(path), re.sub(r"^/usr", "", path)]):
        found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            package = found.stdout.split(":", 1)[0]
            essential = subprocess.run(["dpkg-query", "-W", "-f", "${Essential}", package],
                                       capture_output=True, text=True, check=True).stdout
            return package, essential == "yes"
    raise AssertionError("no Debian package holds %s (%s)" % (program, path))


def missing_programs(lines):
    return sorted(program for program in programs(lines) if not shutil.which(program))


class SetUpTest(unittest.TestCase):
    """The README's sandbox blocks run on a machine that had nothing but
    their own set-up step: every program they start is installed by
    scripts/install-deps.sh --sandbox (and so by --test), or is on every
    Debian system."""

    def test_the_sandbox_set_up_installs_every_program_the_readme_blocks_start(self):
        listed = {}
        for option in ("--sandbox", "--test"):
            listed[option] = subprocess.run([os.path.join(SOURCE_DIR, SET_UP[0]), option, "--list"],
                                            capture_output=True, text=True, check=True).stdout.split()
        for heading in (FIRST_HEADING, HEADING):
            lines = readme_block(heading)
            self.assertEqual(words(lines[0])[:2], ["scripts/sandbox.sh", "start"])
            self.assertEqual(missing_programs(lines), [], "not installed here: %s" % " ".join(SET_UP))
            for program in sorted(programs(lines)):
                package, essential = package_of(program)
                for option, packages in listed.items():
                    with self.subTest(heading=heading, program=program, set_up=option):
                        self.assertTrue(essential or package in packages,
                                        "%s (%s) is not in scripts/install-deps.sh %s"
                                        % (program, package, option))


class OwnSshShell(SandboxTestCase):
    OWN_SSH = True

    def shell(self, script):
        """`script` in bash from the source folder, with the test's own
        environment: only own-ssh.sh may make it the account's. The output
        goes through files: what the script leaves in the background (ssh -f)
        would hold pipes open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            status = subprocess.run(["bash", "-c", "set -e\n" + script], cwd=SOURCE_DIR,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=240).returncode
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(script, status, out.read().decode(errors="replace"),
                                               err.read().decode(errors="replace"))

    def source_line(self):
        return ". %s\n%s\n" % (sandbox_module.shell_quote(self.sandbox.own_ssh_file), HOME_CHECK)


class ReadmeBlockTest(OwnSshShell):
    TAG = "r"
    # The README's account.
    ACCOUNT = "zhangsan"

    def test_the_readme_block_runs_as_written(self):
        lines = readme_block()
        # Missing, a program fails the test: the block's own set-up step
        # (scripts/sandbox.sh start) should have installed it.
        missing = missing_programs(lines + ["getent"])
        self.assertEqual(missing, [], "the README's block needs them; %s installs them" % " ".join(SET_UP))
        # Its first and last lines are the start and the stop, which this
        # test does through the same code (a sandbox bound to the test).
        self.assertEqual(words(lines[0]), ["scripts/sandbox.sh", "start", "--own-ssh"])
        self.assertEqual(words(lines[-1]), ["scripts/sandbox.sh", "stop"])
        script = ""
        for line in lines[1:-1]:
            if words(line) in (["bash"], ["exit"]):
                continue  # the shell of its own is this test's bash
            script += line + "\n"
            if words(line)[:1] == ["."]:
                script += HOME_CHECK + "\n"
        self.assertIn(README_DIR + "/own-ssh.sh", script)
        port = str(sandbox_module.free_port())
        script = re.sub(r"\b%s\b" % README_PORT, port, script.replace(README_DIR, self.sandbox.root))

        result = self.shell(script)
        self.assertEqual(result.returncode, 0, describe(result) + "--- script\n" + script)
        # config wrote into the account's home, and ssh read it from there.
        with open(os.path.join(self.sandbox.home, ".ssh", "config"), encoding="utf-8") as config:
            self.assertIn("Include ~/.ssh/vexa_cloud.conf\n", config.read())
        self.assertIn("zhangsan in %s\n" % self.sandbox.remote, result.stdout)
        self.assertIn("Master running", result.stderr)
        # The web server on the far side of the forward saw curl's request.
        self.assertIn("the sandbox's web server answers GET / HTTP/1.1\n", result.stdout)
        self.assertEqual(sha256(os.path.join(self.sandbox.remote, "README.md")), sha256(README))
        self.assertEqual(sha256(os.path.join(self.sandbox.remote, "scripts", "sandbox.sh")),
                         sha256(os.path.join(SOURCE_DIR, "scripts", "sandbox.sh")))
        # Two logins, each shared by the connections after it: the login
        # route's by ssh, -O check and the forward, the transfer route's by
        # scp and rsync.
        launches = [entry["operate"] for entry in self.sandbox.service_log() if entry["service"] == "routes"]
        self.assertEqual(launches, ["putty", "WinScp"])


class StopTest(OwnSshShell):
    TAG = "s"

    def test_stop_ends_what_the_accounts_shell_left_running(self):
        port = sandbox_module.free_port()
        # The account's own name and ssh's own key file: no -l, no -i.
        result = self.shell(
            self.source_line() +
            "vexa_cloud config --install\n"
            "ssh %(center)s 'echo \"$USER\"'\n"
            "ssh -O check %(center)s\n"
            # A forward in the background with a login of its own.
            "ssh -f -N -o ControlPath=none -L %(port)d:127.0.0.1:$VEXA_SANDBOX_WEB_PORT %(center)s\n"
            % {"center": CENTER, "port": port})
        self.assertEqual(result.returncode, 0, describe(result))
        self.assertIn(self.account + "\n", result.stdout)
        master = int(re.search(r"Master running \(pid=(\d+)\)", result.stderr).group(1))
        self.assertTrue(sandbox_module.runs(master, "[mux]"))
        self.assertTrue(sandbox_module.listening(port))
        proxies = sandbox_module.proxy_processes(self.account)
        self.assertEqual(len(proxies), 2, "one proxy for each login")

        stop = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "sandbox.sh"), "stop", "--dir",
                               self.sandbox.root], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(stop.returncode, 0, describe(stop))
        self.assertFalse(sandbox_module.runs(master, "[mux]"), "the shared login still runs")
        self.assertFalse(sandbox_module.listening(port), "the forward still listens")
        self.assertEqual([pid for pid in proxies if sandbox_module.runs(pid, "proxy")], [])
        self.assertFalse(os.path.exists(self.sandbox.home))
        self.assertFalse(os.path.exists(self.sandbox.own_ssh_file))


if __name__ == "__main__":
    unittest.main()
