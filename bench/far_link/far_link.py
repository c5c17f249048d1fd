"""The delay link (vexa_far_link, far_link.cpp beside this file) from Python.

    with FarLink(build_dir, rtt_ms=100) as link:
        link.enter("far")              # this process: services start here
        ...start servers on 127.0.0.1...
        subprocess.run(cmd, preexec_fn=link.joiner("near"))   # a client
        link.set(rtt=25, loss=1)
        link.log(path) ... link.log(None)

The link's namespaces have no name in the file system: they go with the
link process and whatever runs in them, so a link that dies in any way leaves
no namespace or device behind. stop() (also on leaving the `with`) ends the
link and brings this process back to the namespace it came from.
"""

import ctypes
import os
import select
import subprocess

CLONE_NEWNET = 0x40000000
PROGRAM = "vexa_far_link"
UNAVAILABLE = 77


class FarLinkUnavailable(RuntimeError):
    """The system offers no namespaces or TUN devices here (the text says why)."""


def _setns(fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "setns: " + os.strerror(error))


def unavailable_reason(build_dir):
    """Why no link can run here, or None when one may."""
    if not os.path.exists(os.path.join(build_dir, PROGRAM)):
        return "%s is not built in %s" % (PROGRAM, build_dir)
    if os.geteuid() != 0:
        return "the link needs root (network namespaces and TUN devices)"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if not os.path.exists("/proc/self/ns/net"):
        return "no network namespaces"
    return None


class FarLink:
    """One running link; see the module text."""

    def __init__(self, build_dir, rtt_ms=0.0, loss_percent=0.0, rate_mbit=0.0, seed=1):
        self.program = os.path.join(build_dir, PROGRAM)
        self.arguments = ["--rtt-ms", str(rtt_ms), "--loss", str(loss_percent),
                          "--rate-mbit", str(rate_mbit), "--seed", str(seed)]
        self.rtt_ms = rtt_ms
        self.process = None
        self.fds = {}
        self.home = None

    def start(self):
        reason = unavailable_reason(os.path.dirname(self.program))
        if reason:
            raise FarLinkUnavailable(reason)
        self.process = subprocess.Popen([self.program] + self.arguments, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = self._answer(10)
            if not line.startswith("ready "):
                self.process.wait(timeout=10)
                problem = self.process.stderr.read().decode(errors="replace").strip()
                if self.process.returncode == UNAVAILABLE:
                    raise FarLinkUnavailable(problem)
                raise RuntimeError("the far link did not start: " + (problem or line))
            fields = dict(word.split("=", 1) for word in line.split()[1:])
            self.home = os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
            for side in ("near", "far"):
                self.fds[side] = os.open(fields[side], os.O_RDONLY | os.O_CLOEXEC)
        except BaseException:
            self.stop()
            raise
        return self

    def _answer(self, seconds):
        """One line of the link's output (empty at its end or after `seconds`)."""
        ready, _, _ = select.select([self.process.stdout], [], [], seconds)
        if not ready:
            return ""
        return self.process.stdout.readline().decode(errors="replace").strip()

    def _command(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        answer = self._answer(10)
        if answer != "ok" and not answer.startswith("counts "):
            raise RuntimeError("far link: %s: %s" % (line, answer or "no answer"))
        return answer

    def set(self, rtt=None, loss=None, rate=None):
        """New settings for the packets read from now on."""
        if rtt is not None:
            self._command("rtt %g" % rtt)
            self.rtt_ms = rtt
        if loss is not None:
            self._command("loss %g" % loss)
        if rate is not None:
            self._command("rate %g" % rate)

    def log(self, path):
        """Packet lines go to `path` from now on (None: no more)."""
        self._command("log " + (path if path else "-"))

    def counts(self):
        answer = self._command("counts")
        return {key: int(value) for key, value in (word.split("=") for word in answer.split()[1:])}

    def enter(self, side):
        """Moves this process (its calling thread) into `side`'s namespace."""
        _setns(self.fds[side])

    def joiner(self, side):
        """A preexec_fn that starts a child in `side`'s namespace."""
        fd = self.fds[side]
        return lambda: _setns(fd)

    def stop(self):
        if self.home is not None:
            try:
                _setns(self.home)
            finally:
                os.close(self.home)
                self.home = None
        for fd in self.fds.values():
            os.close(fd)
        self.fds = {}
        if self.process:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process.stdout.close()
            self.process.stderr.close()
            self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
