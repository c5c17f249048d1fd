"""The user's own OpenSSH client through vexa_cloud: the configuration that
`vexa_cloud config` writes into the sandbox's home, read by the real ssh,
scp, sftp, rsync, sshfs, git and tmux; `vexa_cloud proxy` as their
ProxyCommand; the shared login, the pinned host key, fd passing, failures."""

import fcntl
import http.server
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest
import urllib.request

from e2e_support import ALIAS, CENTER, SandboxTestCase, describe, make_file, sandbox_module, sha256

MB = 1 << 20
TRANSFER = CENTER + "-files"


def control_env(args, env):
    """`env` for ssh run with `args`: an -O command asks about the shared
    login as it is, without a transfer alias starting one first."""
    if "-O" not in args:
        return env
    return dict(env or {}, VEXA_CLOUD_NO_AHEAD="1")


class OwnSshTest(SandboxTestCase):
    # Short: the shared logins' sockets live under the sandbox home, and a
    # socket path has room for 107 bytes only (ssh adds 17 while making one).
    TAG = "o"
    # The environment of `scripts/sandbox.sh start --own-ssh` (forwarding included).
    OWN_SSH = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.write_config()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def write_config(cls, *extra):
        result = cls.sandbox.run(["config", "--install", "-l", cls.account, "-i", cls.sandbox.key] +
                                 list(extra))
        if result.returncode != 0:
            raise AssertionError("vexa_cloud config failed" + describe(result))
        return result

    def tearDown(self):
        # The shared logins outlive their sessions by design: end them here.
        for alias in (CENTER, TRANSFER):
            self.ssh("-O", "exit", alias, timeout=30)

    # -- helpers

    def ssh(self, *args, program="ssh", input_text="", timeout=120, env=None):
        return self.sandbox.run(list(args), program=program, input_text=input_text, timeout=timeout,
                                cwd=self.local, env=control_env(args, env))

    def launches(self):
        return [(entry["service"], entry.get("operate")) for entry in self.sandbox.service_log()
                if entry["service"] == "routes"]

    def proxy_processes(self):
        """Process ids of proxies of this sandbox's account that still run."""
        return sandbox_module.proxy_processes(self.account)

    # -- logins and commands

    def test_remote_command_and_its_status(self):
        result = self.ssh(CENTER, 'echo "$USER"; pwd; exit 7')
        self.assertRan(result, 7)
        self.assertEqual(result.stdout.splitlines(), [self.account, self.sandbox.remote])
        self.assertOneLaunch("putty")

    def test_interactive_login_in_tmux(self):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        server = "vexa-%d" % os.getpid()
        env = self.sandbox.env()
        tmux = ["tmux", "-L", server, "-f", "/dev/null"]
        try:
            subprocess.run(tmux + ["new-session", "-d", "-x", "120", "-y", "30", "ssh " + CENTER],
                           env=env, check=True, cwd=self.local)
            screen = ""
            deadline = time.monotonic() + 30
            sent = False
            while time.monotonic() < deadline:
                screen = subprocess.run(tmux + ["capture-pane", "-p"], env=env, capture_output=True,
                                        text=True).stdout
                # Any prompt ("$ ", or "# " where the account is root).
                if screen.strip() and not sent:
                    subprocess.run(tmux + ["send-keys", "echo marker-$((6*7))", "Enter"], env=env)
                    sent = True
                if "marker-42" in screen:
                    break
                time.sleep(0.2)
            self.assertIn("marker-42", screen)
            subprocess.run(tmux + ["send-keys", "exit", "Enter"], env=env)
        finally:
            subprocess.run(tmux + ["kill-server"], env=env, capture_output=True)

    def test_ide_like_call_with_a_script_on_standard_input(self):
        script = 'echo "ide $((2 + 3))"\necho "$SSH_CONNECTION" | wc -w\n'
        # An editor asks for a dynamic forward on a free port (this ssh
        # refuses port 0 for one).
        socks = str(sandbox_module.free_port())
        result = self.ssh("-T", "-D", socks, "-o", "ConnectTimeout=15", CENTER, "bash", input_text=script)
        self.assertRan(result)
        self.assertEqual(result.stdout.split(), ["ide", "5", "4"])

    def test_eight_connections_at_once(self):
        with tempfile.TemporaryDirectory(dir=self.workdir) as outs:
            processes = []
            for index in range(8):
                out = open(os.path.join(outs, "%d.out" % index), "wb")
                processes.append((subprocess.Popen(
                    ["ssh", CENTER, "echo conn-%d" % index], stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT, env=self.sandbox.env(), cwd=self.local), out))
            try:
                statuses = [process.wait(timeout=120) for process, _ in processes]
            finally:
                for process, out in processes:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    out.close()
            texts = [open(os.path.join(outs, "%d.out" % i), encoding="utf-8").read() for i in range(8)]
        self.assertEqual(statuses, [0] * 8, texts)
        for index, text in enumerate(texts):
            self.assertIn("conn-%d" % index, text)

    def test_second_connection_reuses_the_first_login(self):
        self.assertRan(self.ssh(CENTER, "true"))
        second = self.ssh(CENTER, "echo second")
        self.assertRan(second)
        self.assertEqual(second.stdout, "second\n")
        # One route query, one tunnel, one ticket for both.
        self.assertOneLaunch("putty")
        check = self.ssh("-O", "check", CENTER)
        self.assertRan(check)
        self.assertIn("Master running", check.stderr)

    # -- file transfers and other tools, through the transfer alias

    def test_scp_sftp_and_rsync_through_the_transfer_alias(self):
        source = os.path.join(self.local, "data.bin")
        digest = make_file(source, 3 * MB)
        target = os.path.join(self.remote, "by-scp.bin")
        self.assertRan(self.ssh(source, "%s:%s" % (TRANSFER, target), program="scp"))
        self.assertEqual(sha256(target), digest)
        self.assertEqual(self.launches(), [("routes", "WinScp")])

        batch = os.path.join(self.local, "batch")
        with open(batch, "w", encoding="utf-8") as out:
            out.write("get %s back.bin\n" % target)
        self.assertRan(self.ssh("-b", batch, TRANSFER, program="sftp"))
        self.assertEqual(sha256(os.path.join(self.local, "back.bin")), digest)

        tree = os.path.join(self.local, "tree")
        make_file(os.path.join(tree, "a", "one.bin"), 1000)
        make_file(os.path.join(tree, "two.bin"), 2000)
        result = self.ssh("-a", "-e", "ssh", tree + "/", "%s:%s/tree/" % (TRANSFER, self.remote),
                          program="rsync")
        self.assertRan(result)
        self.assertEqual(sha256(os.path.join(self.remote, "tree", "a", "one.bin")),
                         sha256(os.path.join(tree, "a", "one.bin")))
        # All three shared the transfer alias's one login.
        self.assertEqual(self.launches(), [("routes", "WinScp")])

    def test_transfers_in_a_row_share_the_first_ones_login(self):
        # OpenSSH 10's scp and sftp give ssh ControlMaster no; the login is
        # started ahead of the first transfer whichever OpenSSH this is.
        source = os.path.join(self.local, "row.bin")
        digest = make_file(source, 100000)
        for index in range(5):
            target = os.path.join(self.remote, "row-%d.bin" % index)
            self.assertRan(self.ssh(source, "%s:%s" % (TRANSFER, target), program="scp"))
            self.assertEqual(sha256(target), digest)
            self.assertEqual(self.launches(), [("routes", "WinScp")], "after scp %d" % (index + 1))
        self.assertRan(self.ssh("-b", "/dev/null", TRANSFER, program="sftp"))
        self.assertEqual(self.launches(), [("routes", "WinScp")])
        self.assertIn("Master running", self.ssh("-O", "check", TRANSFER).stderr)

    def test_a_control_command_with_no_ahead_starts_no_login(self):
        check = self.ssh("-O", "check", TRANSFER)
        self.assertNotEqual(check.returncode, 0, describe(check))
        self.assertEqual(self.launches(), [])
        # Without the variable, ssh starts the shared login before it asks.
        started = self.sandbox.run(["-O", "check", TRANSFER], program="ssh", cwd=self.local)
        self.assertRan(started)
        self.assertIn("Master running", started.stderr)
        self.assertEqual(self.launches(), [("routes", "WinScp")])

    def test_git_clone_of_a_repository_on_the_remote_side(self):
        if not shutil.which("git"):
            self.skipTest("git is not installed")
        origin = os.path.join(self.remote, "project")
        env = dict(self.sandbox.env(), GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid",
                   GIT_CONFIG_NOSYSTEM="1")
        for command in (["git", "init", "-q", "-b", "main", origin],
                        ["git", "-C", origin, "commit", "-q", "--allow-empty", "-m", "first"]):
            subprocess.run(command, env=env, check=True, capture_output=True)
        result = subprocess.run(["git", "clone", "-q", "%s:%s" % (CENTER, origin), "clone"],
                                env=env, cwd=self.local, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        log = subprocess.run(["git", "-C", os.path.join(self.local, "clone"), "log", "--format=%s"],
                             env=env, capture_output=True, text=True)
        self.assertEqual(log.stdout, "first\n")

    def test_sshfs_mount_through_the_transfer_alias(self):
        fusermount = shutil.which("fusermount3") or shutil.which("fusermount")
        if not os.path.exists("/dev/fuse") or not shutil.which("sshfs") or not fusermount:
            self.skipTest("sshfs, fusermount or /dev/fuse is missing")
        digest = make_file(os.path.join(self.remote, "seen.bin"), MB)
        mountpoint = os.path.join(self.local, "mnt")
        os.mkdir(mountpoint)
        result = self.ssh("%s:%s" % (TRANSFER, self.remote), mountpoint, program="sshfs")
        if result.returncode != 0 and "fuse" in result.stderr.lower():
            self.skipTest("this machine does not permit FUSE mounts: " + result.stderr.strip())
        self.assertRan(result)
        try:
            self.assertEqual(sha256(os.path.join(mountpoint, "seen.bin")), digest)
        finally:
            subprocess.run([fusermount, "-u", mountpoint], capture_output=True)

    def test_local_forward_carries_an_http_request(self):
        class Answer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 (the handler's own name)
                body = b"served on the far side\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
        serving = threading.Thread(target=server.serve_forever, daemon=True)
        serving.start()
        local_port = sandbox_module.free_port()
        forward = subprocess.Popen(
            ["ssh", "-o", "ExitOnForwardFailure=yes",
             "-L", "%d:127.0.0.1:%d" % (local_port, server.server_address[1]), CENTER, "sleep 20"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.sandbox.env(), cwd=self.local)
        try:
            sandbox_module.wait_until(lambda: sandbox_module.listening(local_port), 30, "the forward")
            with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                    "http://127.0.0.1:%d/" % local_port, timeout=30) as answer:
                self.assertEqual(answer.read(), b"served on the far side\n")
        finally:
            forward.terminate()
            forward.wait(timeout=30)
            server.shutdown()
            server.server_close()

    def test_a_hundred_mib_each_way(self):
        source = os.path.join(self.local, "big.bin")
        digest = make_file(source, 100 * MB)
        with open(source, "rb") as data:
            up = subprocess.run(["ssh", CENTER, "cat > big.bin"], stdin=data, capture_output=True,
                                env=self.sandbox.env(), cwd=self.local, timeout=300)
        self.assertEqual(up.returncode, 0, up.stderr)
        self.assertEqual(sha256(os.path.join(self.sandbox.remote, "big.bin")), digest)
        back = os.path.join(self.local, "back.bin")
        with open(back, "wb") as out:
            down = subprocess.run(["ssh", CENTER, "cat big.bin"], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, env=self.sandbox.env(), cwd=self.local,
                                  timeout=300)
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertEqual(sha256(back), digest)
        os.unlink(os.path.join(self.sandbox.remote, "big.bin"))

    # -- the proxy on its own

    def test_fd_pass_leaves_no_proxy_process(self):
        proxy = "%s proxy --fd-pass %%r@%%h" % sandbox_module.shell_quote(self.sandbox.program)
        session = subprocess.Popen(
            ["ssh", "-o", "ControlPath=none", "-o", "ProxyUseFDPass=yes", "-o", "ProxyCommand=" + proxy,
             CENTER, "echo started; sleep 3; echo done"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.sandbox.env(), cwd=self.local)
        try:
            first = session.stdout.readline()
            self.assertEqual(first, b"started\n")
            self.assertEqual(self.proxy_processes(), [])
            rest, errors = session.communicate(timeout=60)
        finally:
            if session.poll() is None:
                session.kill()
                session.communicate()
        self.assertEqual(session.returncode, 0, errors)
        self.assertEqual(rest, b"done\n")
        self.assertOneLaunch("putty")

    def test_sighup_ends_the_proxy(self):
        proxy = subprocess.Popen(
            self.sandbox.command(self.sandbox.program) + ["proxy", "%s@%s" % (self.account, CENTER)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=self.sandbox.env(), cwd=self.local)
        try:
            # The first bytes on standard output are the server's, nothing of ours.
            self.assertTrue(proxy.stdout.readline().startswith(b"SSH-2.0-"))
            proxy.send_signal(signal.SIGHUP)
            proxy.wait(timeout=10)
        finally:
            end_proxy(proxy)
        self.assertEqual(self.proxy_processes(), [])

    def test_select_asks_on_the_terminal_and_keeps_standard_output_clean(self):
        destination = "%s@%s" % (self.account, CENTER)
        master, slave = pty.openpty()

        def own_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        proxy = subprocess.Popen(
            self.sandbox.command(self.sandbox.program) + ["--select", "proxy", destination],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave, env=self.sandbox.env(),
            cwd=self.local, preexec_fn=own_terminal)
        os.close(slave)
        try:
            shown = b""
            deadline = time.monotonic() + 30
            while b"'q' to quit" not in shown and time.monotonic() < deadline:
                if select.select([master], [], [], 0.5)[0]:
                    shown += os.read(master, 4096)
            self.assertIn(b"[0]. loopback-1", shown)
            os.write(master, b"0\n")
            # The connection's first bytes, and nothing of the dialogue before them.
            self.assertTrue(proxy.stdout.readline().startswith(b"SSH-2.0-"))
            proxy.send_signal(signal.SIGHUP)
            proxy.wait(timeout=10)
        finally:
            end_proxy(proxy)
            os.close(master)
        self.assertOneLaunch("putty")

        # Without a terminal there is nobody to ask.
        alone = self.sandbox.run(["--select", "proxy", destination])
        self.assertEqual(alone.returncode, 1)
        self.assertEqual(alone.stdout, "")
        self.assertTrue(alone.stderr.startswith("vexa_cloud proxy: --select needs a terminal"), alone.stderr)

    def failing_scenarios(self):
        closed = sandbox_module.free_port()  # nothing listens there
        return {
            "service 500": (self.sandbox.scenario(routes={"status": 500, "body": "maintenance"}),
                            "the access service answered with an error; try again later"),
            "ticket refused": (self.sandbox.scenario(knop={"status": 200, "body": "no"}),
                               "the ticket service refused the tunnel's ticket"),
            "no node answers": (self.sandbox.scenario(tunnel_ports={0: closed}),
                                "no relay answered: cannot connect to the tunnel at 127.0.0.1:%d: "
                                "Connection refused" % closed),
        }

    def test_failures_give_ssh_255_and_the_proxys_one_line(self):
        cases = dict(self.failing_scenarios())
        cases["unknown center"] = (None, "unknown center 'nowhere'; the nearest names: ")
        for name, (scenario, reason) in cases.items():
            with self.subTest(name):
                self.sandbox.set_scenario(scenario)
                host = "nowhere" if scenario is None else CENTER
                proxy = "%s proxy %%r@%%h" % sandbox_module.shell_quote(self.sandbox.program)
                # Without ControlPersist ssh leaves the proxy's standard error alone.
                result = self.ssh("-o", "ControlPersist=no", "-o", "ProxyCommand=" + proxy,
                                  "-o", "HostKeyAlias=vexa_cloud-" + CENTER, host, "echo should not run")
                self.assertEqual(result.returncode, 255, describe(result))
                self.assertEqual(result.stdout, "")
                lines = [line for line in result.stderr.splitlines() if line.startswith("vexa_cloud")]
                self.assertEqual(len(lines), 1, describe(result))
                self.assertTrue(lines[0].startswith("vexa_cloud proxy: "), lines[0])
                self.assertIn(reason, lines[0])

                direct = self.sandbox.run(["proxy", "%s@%s" % (self.account, host)])
                self.assertEqual(direct.returncode, 1)
                self.assertEqual(direct.stdout, "", "a failing proxy writes nothing to standard output")
                self.assertEqual(direct.stderr.count("\n"), 1, direct.stderr)

    def test_a_failure_reaches_sshs_terminal_only_when_ssh_kept_standard_error_from_it(self):
        # With ControlPersist, ssh gives the proxy /dev/null for standard error;
        # the line goes to the terminal that ssh writes to, unless the user
        # sent ssh's own standard error away or asked for quiet.
        quiet = "%s proxy -q %%r@%%h" % sandbox_module.shell_quote(self.sandbox.program)
        cases = {
            "shared login": (["ssh", CENTER, "true"], {}, True),
            "ssh's standard error sent to /dev/null": (
                ["sh", "-c", 'exec ssh "$0" true 2>/dev/null', CENTER], {}, False),
            "-q": (["ssh", "-o", "ProxyCommand=" + quiet, CENTER, "true"], {}, False),
            "VEXA_CLOUD_PROXY_QUIET": (["ssh", CENTER, "true"], {"VEXA_CLOUD_PROXY_QUIET": "1"}, False),
        }
        for name, (command, extra, shown) in cases.items():
            with self.subTest(name):
                self.sandbox.set_scenario(self.sandbox.scenario(knop={"status": 200, "body": "no"}))
                screen = run_in_terminal(command, dict(self.sandbox.env(), **extra), self.local)
                self.assertEqual(screen.count("vexa_cloud proxy: the ticket service refused "),
                                 1 if shown else 0, screen)
                # The proxy did get as far as the refused ticket.
                knops = [entry for entry in self.sandbox.service_log() if entry["service"] == "knop"]
                self.assertEqual(len(knops), 1, screen)

    # -- host keys

    def test_a_changed_host_key_is_refused_and_accepted_unpinned(self):
        self.assertRan(self.ssh(CENTER, "true"))  # the key is pinned now
        self.ssh("-O", "exit", CENTER)
        key = self.sandbox.path("keys", "ssh_host_ed25519_key")
        saved = key + ".saved"
        # With its mode: sshd ignores a private key others may read.
        shutil.copy2(key, saved)
        shutil.copy2(key + ".pub", saved + ".pub")
        try:
            replace_host_key(self.sandbox, key)
            refused = self.ssh(CENTER, "echo should not run")
            self.assertEqual(refused.returncode, 255, describe(refused))
            self.assertNotIn("should not run", refused.stdout)
            self.assertIn("REMOTE HOST IDENTIFICATION HAS CHANGED", refused.stderr)

            self.write_config("--unpinned", CENTER)
            accepted = self.ssh(CENTER, "echo through")
            self.assertRan(accepted)
            self.assertEqual(accepted.stdout, "through\n")
        finally:
            self.ssh("-O", "exit", CENTER)
            os.replace(saved, key)
            os.replace(saved + ".pub", key + ".pub")
            self.sandbox.restart_sshd()
            self.sandbox.set_scenario()
            # Without --reset the next run would keep the center unpinned.
            self.write_config("--reset")
            os.unlink(os.path.join(self.sandbox.home, ".ssh", "vexa_cloud_known_hosts"))


class EditorsAndScriptsTest(SandboxTestCase):
    """The generated configuration as an editor's remote mode or a script
    uses it: no terminal to show the proxy's line on, and several
    connections started together."""

    TAG = "p"
    FORWARDING = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            written = cls.sandbox.run(["config", "--install", "-l", cls.account, "-i", cls.sandbox.key])
            if written.returncode != 0:
                raise AssertionError("vexa_cloud config failed" + describe(written))
        except BaseException:
            cls.tearDownClass()
            raise

    def tearDown(self):
        for alias in (CENTER, TRANSFER):
            self.ssh("-O", "exit", alias)

    def ssh(self, *args, program="ssh", env=None):
        # The state folder where it is by default, whatever the run's own
        # environment says.
        return self.sandbox.run(list(args), program=program, cwd=self.local,
                                env=control_env(args, dict({"XDG_STATE_HOME": ""}, **(env or {}))))

    def failure_log(self):
        return os.path.join(self.sandbox.home, ".local", "state", "vexa_cloud", "proxy.log")

    def test_a_failure_that_no_terminal_shows_is_in_the_proxys_log(self):
        # ssh gives the proxy of a shared login no standard error, and a
        # script or an editor has no terminal: the log is all there is.
        closed = sandbox_module.free_port()
        down = {"VEXA_TEST_ACCESS_URL": "https://127.0.0.1:%d/vpn/api/v4" % closed}
        result = self.ssh(CENTER, "true", env=down)
        self.assertEqual(result.returncode, 255, describe(result))
        self.assertNotIn("vexa_cloud", result.stderr)
        with open(self.failure_log(), encoding="utf-8") as log:
            lines = log.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(
            lines[0],
            r'^time=\S+ center=%s account=%s route=login reason="cannot reach the access service; '
            r'check the network connection, https_proxy and no_proxy, and the system\'s trusted '
            r'certificates" detail="GetRoutes response failed: ' % (CENTER, re.escape(self.account)))
        self.assertEqual(os.stat(os.path.dirname(self.failure_log())).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(self.failure_log()).st_mode & 0o777, 0o600)
        self.assertEqual(self.sandbox.service_log(), [])

    # -- the warm-up

    def vexa(self, *args, env=None):
        return self.ssh(*args, program=self.sandbox.program, env=env)

    def together(self, commands):
        """Starts every command at once, then waits for all; their statuses
        and their output (standard output and error, through pipes, so that
        one that leaves a process holding them never ends here)."""
        env = self.sandbox.env({"XDG_STATE_HOME": ""})
        processes = [subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, env=env, cwd=self.local)
                     for command in commands]
        texts = []
        try:
            for process in processes:
                texts.append(process.communicate(timeout=120)[0].decode(errors="replace"))
        finally:
            for process in processes:
                if process.poll() is None:
                    process.kill()
                    process.communicate()
        return [process.returncode for process in processes], texts

    def test_warm_ups_started_together_make_one_login(self):
        statuses, texts = self.together([[self.sandbox.program, "open", CENTER]] * 5)
        self.assertEqual(statuses, [0] * 5, texts)
        self.assertEqual(texts, [""] * 5)
        self.assertOneLaunch("putty")
        self.assertIn("Master running", self.ssh("-O", "check", CENTER).stderr)

    def test_connections_started_together_after_the_warm_up_share_its_login(self):
        for alias, operate in ((CENTER, "putty"), (TRANSFER, "WinScp")):
            with self.subTest(alias):
                self.sandbox.set_scenario()
                warm = self.vexa("open", alias)
                self.assertRan(warm)
                self.assertEqual((warm.stdout, warm.stderr), ("", ""))
                statuses, texts = self.together([["ssh", alias, "echo conn-%d" % index]
                                                 for index in range(5)])
                self.assertEqual(statuses, [0] * 5, texts)
                self.assertEqual(texts, ["conn-%d\n" % index for index in range(5)])
                self.assertOneLaunch(operate)

    def test_a_warm_up_that_cannot_share_a_login_says_why(self):
        closed = sandbox_module.free_port()
        log = "~/.local/state/vexa_cloud/proxy.log"
        cases = {
            # The sandbox's own alias has no shared login in its Host block.
            "no shared login for the name": (
                ALIAS, {}, 1,
                "vexa_cloud open: ssh shares no login for '%s' (no ControlMaster and ControlPath "
                "for it); vexa_cloud config writes them for every center\n" % ALIAS),
            "the access service down": (
                CENTER, {"VEXA_TEST_ACCESS_URL": "https://127.0.0.1:%d/vpn/api/v4" % closed}, 255,
                "vexa_cloud open: no shared login runs for '%s' (ssh: exit status 255); a failure "
                "of the proxy is logged in %s\n" % (CENTER, log)),
        }
        for name, (destination, env, status, line) in cases.items():
            with self.subTest(name):
                result = self.vexa("open", destination, env=env)
                self.assertEqual(result.returncode, status, describe(result))
                self.assertTrue(result.stderr.endswith(line), describe(result))
                self.assertNotEqual(self.ssh("-O", "check", CENTER).returncode, 0)
                self.assertEqual(self.sandbox.service_log(), [])

    # -- forwards

    def test_a_forward_through_the_shared_login_stays_there_until_cancelled(self):
        with socket.socket() as target:
            target.bind(("127.0.0.1", 0))
            target.listen()
            port = sandbox_module.free_port()
            forward = "%d:127.0.0.1:%d" % (port, target.getsockname()[1])
            self.assertRan(self.vexa("open", CENTER))
            # Handed to the shared login: the command returns at once, and the
            # forward stays with the login.
            self.assertRan(self.ssh("-N", "-L", forward, CENTER))
            self.assertTrue(sandbox_module.listening(port))
            # The same again changes nothing; cancelling it ends it.
            self.assertRan(self.ssh("-N", "-L", forward, CENTER))
            self.assertRan(self.ssh("-O", "cancel", "-L", forward, CENTER))
            self.assertFalse(sandbox_module.listening(port))
            # Without the shared login, the forward is the command's own.
            own = subprocess.Popen(["ssh", "-o", "ControlPath=none", "-N", "-L", forward, CENTER],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=self.sandbox.env(), cwd=self.local)
            try:
                sandbox_module.wait_until(lambda: sandbox_module.listening(port), 60, "the forward")
            finally:
                own.terminate()
                own.wait(timeout=30)
            self.assertFalse(sandbox_module.listening(port))


def end_proxy(proxy):
    """Kills a proxy a failed test left running, and closes its pipes."""
    if proxy.poll() is None:
        proxy.kill()
        proxy.wait()
    for stream in (proxy.stdin, proxy.stdout, proxy.stderr):
        if stream is not None:
            stream.close()


def replace_host_key(sandbox, key):
    os.unlink(key)
    os.unlink(key + ".pub")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "replaced", "-f", key],
                   check=True, stdin=subprocess.DEVNULL)
    sandbox.restart_sshd()
    sandbox.set_scenario()


def run_in_terminal(command, env, cwd, seconds=60):
    """Everything `command` writes to a terminal of its own until it ends."""
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=cwd,
                               preexec_fn=own_terminal)
    os.close(slave)
    screen = b""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's last writer is gone
                    break
                if not chunk:
                    break
                screen += chunk
            elif process.poll() is not None:
                break
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        os.close(master)
    return screen.decode(errors="replace")


if __name__ == "__main__":
    unittest.main()
