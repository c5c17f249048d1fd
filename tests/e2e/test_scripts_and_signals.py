"""The launcher under scripts and process control: piped input after the relay
choice reaches the real sftp, SIGTERM to the launcher ends the real tool it
started, and rsync against a tunnel that never works restarts without a storm.
Each test checks outcomes (statuses, files, processes, counts), not wording."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from e2e_support import CENTER, SandboxTestCase, describe, log_lines, make_file, sha256
from sandbox import session_processes

MB = 1 << 20
RESTART = re.compile(r'^caller=\S+ msg="rsync restart at: ')


class Launch:
    """vexa_cloud started in its own session with a pipe for standard input
    and files for its output, so a test can signal it while it runs. On every
    way out the whole session is killed."""

    def __init__(self, sandbox, args, cwd):
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(sandbox.command(sandbox.program) + list(args),
                                        stdin=subprocess.PIPE, stdout=self.out, stderr=self.err,
                                        cwd=cwd, env=sandbox.env(), start_new_session=True)

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def wait(self, seconds):
        return self.process.wait(timeout=seconds)

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        for pid in session_processes(self.process.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.out.close()
        self.err.close()


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class ScriptsAndSignalsTest(SandboxTestCase):
    TAG = "e2e-proc"
    RELAYS = 2

    def remote_operand(self, path):
        return "%s@%s:%s" % (self.account, CENTER, path)

    def launch(self, *args):
        started = Launch(self.sandbox, args, self.local)
        self.addCleanup(started.close)
        return started

    def test_select_leaves_the_piped_commands_to_sftp(self):
        upload = os.path.join(self.local, "piped.bin")
        checksum = make_file(upload, 2 * MB + 5)
        # The relay number, then sftp's own commands on the same input.
        commands = '1\nput "%s" arrived.bin\nmkdir made-by-pipe\nbye\n' % upload
        result = self.sandbox.run(["--select", "sftp", self.remote_operand(self.remote)],
                                  input_text=commands, cwd=self.local)
        self.assertRan(result)
        self.assertEqual(log_lines(result.stdout), [], describe(result))
        arrived = os.path.join(self.remote, "arrived.bin")
        self.assertTrue(os.path.exists(arrived), "sftp never saw the piped commands" + describe(result))
        self.assertEqual(sha256(arrived), checksum)
        self.assertTrue(os.path.isdir(os.path.join(self.remote, "made-by-pipe")))
        # Node 1 was picked: its tunnel was the one queried.
        tunnels = self.services_seen("tunnel")
        self.assertEqual([entry["tunnel_id"] for entry in tunnels], [self.sandbox.tunnel_ids[1]])

    def test_sigterm_during_a_transfer_ends_the_tool(self):
        target = os.path.join(self.remote, "streamed.bin")
        started = self.launch("ssh", "%s@%s" % (self.account, CENTER), "--", "cat > '%s'" % target)
        block = os.urandom(64 * 1024)
        # Keep the stream going until the remote side has written some of it.
        sent = 0

        def arriving():
            nonlocal sent
            started.process.stdin.write(block)
            started.process.stdin.flush()
            sent += len(block)
            return os.path.exists(target) and os.path.getsize(target) > 0

        self.assertTrue(wait_for(arriving, 60), describe_launch(started))
        tool_pids = [pid for pid in session_processes(started.process.pid)
                     if pid != started.process.pid]
        self.assertTrue(tool_pids, "no tool process under the launcher")

        started.process.send_signal(signal.SIGTERM)
        status = started.wait(30)
        # ssh's own outcome of the signal: it exits 255, or dies of it (143).
        self.assertIn(status, (255, 128 + signal.SIGTERM), describe_launch(started))
        self.assertTrue(wait_for(lambda: not session_processes(started.process.pid), 10),
                        "left running: %s" % session_processes(started.process.pid))
        self.assertLessEqual(os.path.getsize(target), sent)
        self.assertOneLaunch("putty")

    def test_other_ending_signals_and_kill_end_the_tool(self):
        # USR1 would end the launcher as TERM does, and is handed on the same
        # way; KILL cannot be, and the tool is sent TERM when the launcher is
        # gone.
        for signo, expected in ((signal.SIGUSR1, (255, 128 + signal.SIGUSR1)),
                                (signal.SIGKILL, (-signal.SIGKILL,))):
            with self.subTest(signal=signo.name):
                # A remote command that ends when the connection does.
                started = self.launch("ssh", "%s@%s" % (self.account, CENTER), "--", "cat > /dev/null")

                def tool_started():
                    return any(pid != started.process.pid
                               for pid in session_processes(started.process.pid))

                self.assertTrue(wait_for(tool_started, 60), describe_launch(started))
                started.process.send_signal(signo)
                status = started.wait(30)
                self.assertIn(status, expected, describe_launch(started))
                if signo == signal.SIGKILL and os.environ.get("VEXA_TOOL_ENDS_WITH_LAUNCHER") == "0":
                    # Where the system cannot tell the tool of the launcher's
                    # end, the tool runs on untold; the test ends it itself.
                    time.sleep(0.5)
                    left = [pid for pid in session_processes(started.process.pid)
                            if pid != started.process.pid]
                    self.assertTrue(left, "the tool ended with the launcher, untold")
                    for pid in left:
                        try:
                            os.kill(pid, signal.SIGTERM)
                        except ProcessLookupError:
                            pass
                self.assertTrue(wait_for(lambda: not session_processes(started.process.pid), 10),
                                "left running: %s" % session_processes(started.process.pid))

    def test_sigterm_during_an_rsync_transfer_ends_the_loop(self):
        # Sparse, so it costs nothing to make and still takes a while to send.
        size = 768 * MB
        source = os.path.join(self.local, "large.bin")
        with open(source, "wb") as out:
            out.truncate(size)
        started = self.launch("rsync", source, self.remote_operand(self.remote + "/"))

        def copying():
            # rsync writes into a hidden temporary file beside the target.
            for name in os.listdir(self.remote):
                try:
                    if name.startswith(".large.bin.") and os.path.getsize(os.path.join(self.remote, name)):
                        return True
                except OSError:
                    pass
            return False

        self.assertTrue(wait_for(lambda: copying() or started.process.poll() is not None, 60),
                        describe_launch(started))
        if started.process.poll() is not None:
            self.skipTest("the copy ended before it could be interrupted")
        started.process.send_signal(signal.SIGTERM)
        status = started.wait(30)
        # rsync's own status for a signal, or death by it.
        self.assertIn(status, (20, 128 + signal.SIGTERM), describe_launch(started))
        self.assertTrue(wait_for(lambda: not session_processes(started.process.pid), 10),
                        "left running: %s" % session_processes(started.process.pid))
        lines = log_lines(started.stdout())
        self.assertEqual([line for line in lines if RESTART.match(line)], [], describe_launch(started))
        copy = os.path.join(self.remote, "large.bin")
        self.assertFalse(os.path.exists(copy) and os.path.getsize(copy) == size)
        self.assertOneLaunch("WinScp")

    def test_rsync_against_a_dead_tunnel_restarts_without_a_storm(self):
        # A bound port that does not listen: every ssh login is refused at once.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        self.sandbox.set_scenario(self.sandbox.scenario(
            tunnel_ports={0: closed.getsockname()[1], 1: closed.getsockname()[1]}))
        source = os.path.join(self.local, "never.bin")
        make_file(source, 1000)

        started = self.launch("rsync", source, self.remote_operand(self.remote + "/"))
        window = 6.0
        self.assertFalse(wait_for(lambda: started.process.poll() is not None, window),
                         "the loop ended by itself: " + describe_launch(started))
        restarts = [line for line in log_lines(started.stdout()) if RESTART.match(line)]
        # Immediate, then 1, 2, 4 s apart: four restarts at most in the window
        # (one more as slack); restarting at once would make dozens.
        self.assertGreaterEqual(len(restarts), 2, describe_launch(started))
        self.assertLessEqual(len(restarts), 5, describe_launch(started))

        started.process.send_signal(signal.SIGTERM)
        status = started.wait(30)
        self.assertNotEqual(status, 0)
        self.assertTrue(wait_for(lambda: not session_processes(started.process.pid), 10),
                        "left running: %s" % session_processes(started.process.pid))
        after = [line for line in log_lines(started.stdout()) if RESTART.match(line)]
        self.assertLessEqual(len(after), len(restarts) + 1, describe_launch(started))
        self.assertFalse(os.path.exists(os.path.join(self.remote, "never.bin")))
        # One tunnel and one ticket for the whole loop.
        self.assertOneLaunch("WinScp")


def describe_launch(started):
    return "\n--- stdout\n" + started.stdout()


if __name__ == "__main__":
    unittest.main()
