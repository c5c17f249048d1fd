#!/usr/bin/env python3
"""A loopback sandbox in which vexa_cloud runs for real, end to end.

    sandbox.py start    [--build DIR] [--dir DIR] [--relays N] [--account NAME] [--own-ssh]
    sandbox.py status   [--dir DIR]
    sandbox.py scenario [NAME] [--dir DIR]   (no NAME: list them)
    sandbox.py log      [--dir DIR]          (what the services saw)
    sandbox.py stop     [--dir DIR]

What `start` brings up, all on 127.0.0.1 and all inside the sandbox directory
(nothing of the machine's /etc/ssh or ~/.ssh is written, and only the
client's /etc/ssh/ssh_config is read):

- a real OpenSSH sshd, run as the current user from /usr/sbin/sshd with its own
  host key, configuration, authorised key, log and pid file, listening on two
  free ports ("main" and "alt", so that a tunnel through the second one can be
  told apart in $SSH_CONNECTION); sftp is served by internal-sftp;
- a home of its own for the programs run in the sandbox: nss_wrapper maps the
  current uid to DIR/home (the launcher finds ~/.ssh/config through the user
  database, not HOME), and maps the sandbox account to the current uid with
  DIR/remote as its home for sshd, so the remote side logs in as ACCOUNT;
- DIR/home/.ssh/config with the alias "sandbox" (HostName CENTER, User ACCOUNT,
  IdentityFile the sandbox key) and the same key as ~/.ssh/identity, the
  launcher's default key file;
- N relay nodes (loopback listeners that accept and close) and a forwarder
  "flaky" that drops its first connection and passes later ones to sshd
  (relay_helper.py);
- an instance of the local HTTPS test services (tests/services/vexa_services.py)
  of its own, on ports of the system's choosing (in a test run under ctest,
  the run's instance instead), with a scenario for ACCOUNT: the route query
  answers the relay nodes, each node's tunnel query answers 127.0.0.1 and an
  sshd port with a fresh token, and the knop endpoint verifies each ticket and
  answers 201.

DIR/bin/vexa_cloud runs the build's vexa_cloud_test inside the sandbox, with
the services' URLs in its environment; DIR/env.sh puts it first on PATH and
names the account, center and alias.

With --own-ssh (Sandbox(own_ssh=True)), for the user's own ssh: the current
uid is the account itself (zhangsan unless --account) in the client's user
database, the key is also ~/.ssh/ACCOUNT.id and ~/.ssh/id_ed25519, sshd lets
the account forward ports, the relay helper serves a small web page to
forward a port to, and DIR/own-ssh.sh, sourced, gives a shell the account's
environment (nss_wrapper, HOME, PATH, the services' URLs and CA, and a mark
drawn afresh at each start, VEXA_SANDBOX_SESSION), which ssh hands on to the
ProxyCommand that `vexa_cloud config` writes. `stop` then also ends the ssh
clients and proxies that carry the mark and the shared logins that listen
on a socket in the account's ~/.ssh, and deletes the account's home.

DIR is made with mode 0700 when it does not exist; an existing one is taken
only when it is a folder (not a link) of the caller's with mode 0700, empty
or holding DIR/made.json, the record of what an earlier start made there;
and every folder above it must be root's or the caller's, closed to other
writers unless sticky (/tmp). Files are written afresh, never through a
link. The commands after start read DIR/sandbox.json only from such a DIR,
run no program it names, and end only the processes it records, by id and
start time; stop removes only what made.json lists.

`start` leaves the sandbox running until `stop`. A sandbox that a test brings
up (Sandbox.start()) is bound to the test process instead: whatever it started
ends when that process ends, in whatever way.

The end-to-end suite (tests/e2e) and the benchmarks (bench/) import this
module alike, with this folder on their path; scripts/sandbox.sh runs it.
"""

import argparse
import atexit
import ctypes
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request


HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
SERVICES_SCRIPT = os.path.join(SOURCE_DIR, "tests", "services", "vexa_services.py")
KNOP_PRIVATE_KEY = os.path.join(SOURCE_DIR, "tests", "fixtures", "knop_dev_private.pem")
RELAY_HELPER = os.path.join(HERE, "relay_helper.py")
SSHD = "/usr/sbin/sshd"
PRIVSEP_DIR = "/run/sshd"
NSS_WRAPPER = "libnss_wrapper.so"
# A center of the built-in catalog: short name and the display name that the
# access service is asked about.
CENTER = "qinglan"
CENTER_DISPLAY = "QINGLAN"
ALIAS = "sandbox"
PR_SET_PDEATHSIG = 1
# What start made in DIR, kept from one start to the next. Besides an empty
# folder, a DIR that holds this record is the only existing one that start
# takes over, and stop removes nothing that the record does not name.
MADE_RECORD = "made.json"
MADE_BY = "vexa_cloud sandbox"
# The variable by which the processes that a shell of own-ssh.sh started are
# known: its value is drawn afresh at every start.
SESSION_VARIABLE = "VEXA_SANDBOX_SESSION"
# /proc/net/unix: the flag of a listening socket.
SO_ACCEPTCON = 0x10000


class SandboxError(RuntimeError):
    """The sandbox could not be brought up (the message says which part)."""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise SandboxError("timed out waiting for " + what)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except (ProcessLookupError, TypeError):
        return False
    except PermissionError:
        return True


def start_time(pid):
    """The kernel's start time of process `pid` (clock ticks since boot), or
    None when there is no such process or it is a zombie: with the pid it
    names one process for good, even after the pid is given to another."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as source:
            fields = source.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError, TypeError):
        return None
    if fields[0] == b"Z":
        return None
    return int(fields[19])


def runs(pid, marker, started=None):
    """Whether process `pid` is alive and `marker` is part of its command line
    (so that a recycled process id is never taken for ours); with `started`,
    also whether it is the process that began at that time."""
    if not pid or not pid_alive(pid):
        return False
    if started is not None and start_time(pid) != started:
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as source:
            return (marker if isinstance(marker, bytes) else marker.encode()) in source.read()
    except OSError:
        return False


def terminate(pid, marker, seconds=5, started=None):
    """Ends one process this sandbox started, by its id, if it is still the
    process whose command line holds `marker` (and, given `started`, that
    began at that time)."""
    if not runs(pid, marker, started):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            # Reaps it when it is our child; otherwise just watch it go.
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            # Not ours to reap: gone, or a zombie (empty command line) that
            # whoever adopted it has yet to reap.
            if not runs(pid, marker):
                return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    try:
        os.waitpid(pid, 0)
        return
    except ChildProcessError:
        pass
    # Not ours to reap: what it holds (a listening port, a socket) is let go
    # only once the kernel has ended it, which a loaded machine may delay.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and runs(pid, marker):
        time.sleep(0.02)


def session_processes(session):
    """Process ids in session `session`, zombies included (Linux /proc)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # After the command's name: state, ppid, pgrp, session, ...
        if len(fields) > 3 and int(fields[3]) == session:
            found.append(int(entry))
    return found


def proxy_processes(account):
    """Process ids of `vexa_cloud proxy` processes whose command line names
    `account`: the proxies of a sandbox's account that still run."""
    found = []
    marker = account.encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as source:
                words = source.read().split(b"\0")
        except OSError:
            continue
        if b"proxy" in words and any(marker in word for word in words):
            found.append(int(entry))
    return found


def listening_sockets(folders):
    """Inodes of the listening Unix sockets bound in one of `folders`
    (/proc/net/unix; a name ssh binds and then renames still counts)."""
    found = set()
    with open("/proc/net/unix", "rb") as table:
        for line in table.read().splitlines()[1:]:
            # Num RefCount Protocol Flags Type St Inode Path
            fields = line.split(None, 7)
            if len(fields) == 8 and int(fields[3], 16) & SO_ACCEPTCON and \
                    os.path.dirname(os.fsdecode(fields[7])) in folders:
                found.add(int(fields[6]))
    return found


def process_uid(pid):
    """The real user id of process `pid`."""
    with open("/proc/%d/status" % pid, "rb") as source:
        for line in source:
            if line.startswith(b"Uid:"):
                return int(line.split()[1])
    raise OSError("no Uid line for process %d" % pid)


def holds_socket(pid, inodes):
    """Whether process `pid` holds one of the sockets `inodes`."""
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if target.startswith("socket:[") and int(target[8:-1]) in inodes:
                return True
    except OSError:
        pass
    return False


def own_ssh_processes(session, control_folders):
    """(pid, command line) of what a shell set up by own-ssh.sh left running:
    the ssh clients and vexa_cloud proxies whose environment carries the
    start's own mark (SESSION_VARIABLE=`session`), and ssh's shared logins
    that listen on a control socket bound in one of `control_folders`. A
    shared login's environment is no help: ssh writes its title over it; the
    socket it listens on, in a folder only this user can enter, is what ties
    it to the sandbox."""
    found = []
    mark = ("%s=%s" % (SESSION_VARIABLE, session)).encode()
    sockets = listening_sockets(control_folders)
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        pid = int(entry)
        try:
            if process_uid(pid) != os.getuid():
                continue
            with open("/proc/%d/cmdline" % pid, "rb") as source:
                command = source.read()
            if command.startswith(b"ssh: ") and b" [mux]" in command:
                if holds_socket(pid, sockets):
                    found.append((pid, command))
                continue
            if os.path.basename(command.split(b"\0")[0]) not in (b"ssh", b"vexa_cloud", b"vexa_cloud_test"):
                continue
            with open("/proc/%d/environ" % pid, "rb") as source:
                if mark in source.read().split(b"\0"):
                    found.append((pid, command))
        except OSError:
            continue
    return found


def interrupt(signum, _frame):
    """A signal handler: the signal ends the program as Ctrl-C does, through
    every clean-up on the way out."""
    raise KeyboardInterrupt("signal %d" % signum)


def bound_to_this_process():
    """A preexec_fn for Popen: the child is sent SIGTERM when the process that
    starts it ends, however that happens (a test killed by ctest's time-out,
    say), so that nothing it started outlives it."""
    parent = os.getpid()
    libc = ctypes.CDLL(None, use_errno=True)

    def bind():
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != parent:  # gone before the binding took
            os.kill(os.getpid(), signal.SIGTERM)

    return bind


def write_file(path, data, mode=0o644):
    """Writes `path` as a new file of this user's: whatever is in its place
    (a link too) is removed first, never followed, and a file that appears
    there in between fails the write instead of taking it elsewhere."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    with os.fdopen(fd, "wb") as out:
        os.fchmod(fd, mode)
        out.write(data.encode() if isinstance(data, str) else data)


def read_bytes(path):
    """The contents of `path`, a file (not a link)."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as source:
        return source.read()


def folders_above(path):
    """The folders in which `path` is looked up: "/" down to its parent."""
    above = []
    while True:
        parent = os.path.dirname(path)
        if parent == path:
            return above[::-1]
        above.append(parent)
        path = parent


def check_folders_above(path):
    """Refuses `path` when someone else could put another folder or a link in
    its place: every folder above it, as given and as the links resolve, must
    be root's or this user's, closed to other writers unless it is sticky (as
    /tmp is, where only an entry's owner may rename or remove it)."""
    real = os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))
    for folder in dict.fromkeys(folders_above(path) + folders_above(real)):
        status = os.stat(folder)
        if status.st_uid not in (0, os.getuid()) or (
                status.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and not status.st_mode & stat.S_ISVTX):
            raise SandboxError("%s is in %s, which another user may change (owner uid %d, mode %04o); "
                               "give --dir a folder below your own or root's only"
                               % (path, folder, status.st_uid, stat.S_IMODE(status.st_mode)))


def read_made_record(root):
    """What the record in `root` says the sandbox made there (relative paths),
    or None when `root` holds no record of this code's."""
    try:
        record = json.loads(read_bytes(os.path.join(root, MADE_RECORD)))
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or record.get("made_by") != MADE_BY or \
            not isinstance(record.get("paths"), list):
        return None
    return [path for path in record["paths"] if isinstance(path, str)]


START_ADVICE = "give --dir a folder that does not exist yet (start makes it)"


def check_own_folder(root, made_now=False, advice=START_ADVICE):
    """Refuses `root` unless it is a folder, not a link, of this user's with
    mode 0700 (so nobody else can have put anything in it); an existing one
    must also be empty or hold a sandbox that this code made (its record).
    Returns what the record lists."""
    try:
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as failure:
        if os.path.islink(root):
            raise SandboxError("%s is a symbolic link; give --dir the folder itself" % root) from failure
        raise SandboxError("%s is no folder: %s" % (root, failure.strerror)) from failure
    try:
        if made_now:
            os.fchmod(fd, 0o700)  # whatever the umask
        status = os.fstat(fd)
        entries = os.listdir(fd)
    finally:
        os.close(fd)
    if status.st_uid != os.getuid():
        raise SandboxError("%s is not this user's (owner uid %d); %s" % (root, status.st_uid, advice))
    if stat.S_IMODE(status.st_mode) != 0o700:
        raise SandboxError("%s has mode %04o, not 0700; %s" % (root, stat.S_IMODE(status.st_mode), advice))
    made = read_made_record(root)
    if made is None and entries:
        raise SandboxError("%s holds files that no sandbox made (no %s); %s"
                           % (root, MADE_RECORD, advice))
    return made or []


def claim_folder(root):
    """Makes the sandbox directory `root` (mode 0700), or takes over an
    existing one that check_own_folder accepts. Returns the relative paths
    that the sandbox made in it so far."""
    os.makedirs(os.path.dirname(root), exist_ok=True)
    check_folders_above(root)
    try:
        os.mkdir(root, 0o700)
        made_now = True
    except FileExistsError:
        made_now = False
    return check_own_folder(root, made_now)


def read_json(path):
    with open(path, encoding="utf-8") as source:
        return json.load(source)


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


# ------------------------------------------------------------------ services


class Services:
    """One instance of the local HTTPS services: the test run's, or one that
    the sandbox started (and stops)."""

    def __init__(self, info, python, started):
        self.info = info  # what vexa_services.py reports (see there)
        self.python = python
        self.started = started

    @classmethod
    def of_run(cls, build_dir, python):
        """The instance of the ctest run this process belongs to (ctest being
        the parent), or None."""
        state_dir = os.path.join(build_dir, "test-services", "run-%d" % os.getppid())
        try:
            info = read_json(os.path.join(state_dir, "info.json"))
        except (OSError, ValueError):
            return None
        services = cls(info, python, started=False)
        try:
            status, who = services.request("GET", "/_control/whoami", timeout=10)
        except (OSError, ssl.SSLError):
            return None
        if status != 200 or not isinstance(who, dict) or who.get("pid") != info.get("pid"):
            return None
        return services

    @classmethod
    def start(cls, state_dir, python, bound):
        """Starts an instance in `state_dir`: one that ends with this process
        when `bound`, else one that runs until stop()."""
        command = [python, SERVICES_SCRIPT, "start", "--state-dir", state_dir,
                   "--private-key", KNOP_PRIVATE_KEY]
        if bound:
            command += ["--owner", "parent"]
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0:
            raise SandboxError(done.stderr.strip() or "the test services did not start")
        return cls(json.loads(done.stdout), python, started=True)

    def stop(self):
        """Ends the instance if this sandbox started it."""
        if self.started:
            subprocess.run([self.python, SERVICES_SCRIPT, "stop", "--state-dir", self.state_dir],
                           stdin=subprocess.DEVNULL, check=False)
            self.started = False

    @property
    def access_port(self):
        return self.info["access_port"]

    @property
    def knop_port(self):
        return self.info["knop_port"]

    @property
    def state_dir(self):
        return self.info["state_dir"]

    @property
    def ca_file(self):
        return self.info["ca_file"]

    @property
    def other_ca_file(self):
        return self.info["other_ca_file"]

    def environment(self):
        """What points the test program at this instance."""
        return {"VEXA_TEST_ACCESS_URL": self.info["access_url"],
                "VEXA_TEST_KNOP_URL": self.info["knop_url"], "SSL_CERT_FILE": self.ca_file}

    def request(self, method, path, body=None, timeout=10):
        """(status, decoded JSON or text) of one control request."""
        url = "https://127.0.0.1:%d%s" % (self.access_port, path)
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method)
        # The control API is on loopback; a proxy from the environment must not see it.
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}),
            urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=self.ca_file)))
        try:
            with opener.open(req, timeout=timeout) as answer:
                text = answer.read().decode()
                status = answer.status
        except urllib.error.HTTPError as failure:
            text = failure.read().decode(errors="replace")
            status = failure.code
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text

    def put_scenario(self, account, scenario):
        status, answer = self.request(
            "PUT", "/_control/scenario/" + urllib.parse.quote(account, safe=""), scenario)
        if status != 200:
            raise SandboxError("scenario for %s refused: %s %s" % (account, status, answer))
        return answer["tunnel_ids"]

    def log(self, account):
        status, entries = self.request("GET", "/_control/log/" + urllib.parse.quote(account, safe=""))
        if status != 200:
            raise SandboxError("request log for %s: %s %s" % (account, status, entries))
        return entries


# ------------------------------------------------------------------ sandbox


class Sandbox:
    """One sandbox in its own directory; see the module text."""

    def __init__(self, root, build_dir, account, relays=1, more_accounts=(), forwarding=False,
                 own_ssh=False, python=None):
        self.root = os.path.abspath(root)
        self.build_dir = os.path.abspath(build_dir)
        self.account = account
        # Further accounts that sshd lets in like the first (same uid, home
        # and key), so that launches with scenarios of their own can run side
        # by side.
        self.more_accounts = list(more_accounts)
        self.relays = relays
        # Whether the sandbox is set up for the user's own ssh: the current
        # uid is the account at home in DIR/home, DIR/own-ssh.sh gives a shell
        # that account's environment, and the account may forward ports.
        self.own_ssh = own_ssh
        # Whether sshd lets the account forward ports (ssh -L, -D).
        self.forwarding = forwarding or own_ssh
        self.python = python or build_python(self.build_dir)
        self.services = None
        self.bound = True
        self.program = os.path.join(self.build_dir, "vexa_cloud_test")
        # The processes it started, each by its id and its start time.
        self.sshd_pid = None
        self.sshd_started = None
        self.helper_pid = None
        self.helper_started = None
        # What start made in the directory (relative paths; MADE_RECORD).
        self.made = []
        # The mark of the processes that the account's shell starts.
        self.session = secrets.token_hex(16)
        # Whether the directory is this sandbox's (claim_folder): until it
        # is, nothing is written there.
        self.claimed = False
        self.ports = {}
        self.helper_state = {}
        self.tunnel_ids = []

    # -- paths

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @property
    def home(self):
        return self.path("home")

    @property
    def remote(self):
        """The account's home on the remote side (where remote relative paths land)."""
        return self.path("remote")

    @property
    def key(self):
        return self.path("keys", "id_ed25519")

    @property
    def sshd_log(self):
        return self.path("sshd.log")

    @property
    def own_ssh_file(self):
        return self.path("own-ssh.sh")

    # -- bring-up

    def start(self, detached=False):
        """Brings the sandbox up. A test's sandbox (the default) is bound to
        this process and uses the test run's services when there are any; a
        detached one runs until stop(), also after this process has gone."""
        if not os.path.exists(self.program):
            raise SandboxError("%s is missing; build the project first" % self.program)
        for tool in (SSHD, shutil.which("ssh-keygen")):
            if not tool or not os.access(tool, os.X_OK):
                raise SandboxError("OpenSSH server and client are needed (scripts/install-deps.sh)")
        self.made = claim_folder(self.root)
        self.claimed = True
        self._note_made()
        self._refuse_a_running_one()
        for part in ("home", "remote", "keys", "nss", "bin"):
            self._make_folder(part, mode=0o700 if part == "home" else 0o755)
        self._make_keys()
        self._write_nss()
        self._write_client_config()
        self.bound = not detached
        if self.bound:
            _BOUND.append(self)
        try:
            if self.bound:
                self.services = Services.of_run(self.build_dir, self.python)
            if not self.services:
                if not os.path.lexists(self.path("services")):
                    self._made("services")
                self.services = Services.start(self.path("services"), self.python, self.bound)
            self._start_sshd()
            self._start_helper()
            self.set_scenario()
        except BaseException:
            self.stop()
            raise
        self._write_tools()
        self._save()
        return self

    # -- the directory's contents

    def _note_made(self):
        """Saves the record of what start made (MADE_RECORD)."""
        record = {"made_by": MADE_BY, "paths": self.made}
        write_file(self.path(MADE_RECORD), json.dumps(record, indent=2) + "\n", 0o600)

    def _made(self, *parts):
        name = os.path.join(*parts)
        if name not in self.made:
            self.made.append(name)

    def _make_folder(self, *parts, mode=0o755):
        """Makes a folder in the directory, or takes the one there when it is
        a folder (not a link) of this user's."""
        path = self.path(*parts)
        try:
            os.mkdir(path, mode)
            self._made(*parts)
        except FileExistsError:
            pass
        status = os.lstat(path)
        if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.getuid():
            raise SandboxError("%s is not a folder of this user's" % path)
        os.chmod(path, mode)

    def _write(self, parts, data, mode=0o644):
        """Writes a file of the directory afresh (write_file)."""
        if not os.path.lexists(self.path(*parts)):
            self._made(*parts)
        write_file(self.path(*parts), data, mode)

    def _refuse_a_running_one(self):
        try:
            state = read_json(self.path("sandbox.json"))
        except (OSError, ValueError):
            return
        if runs(state.get("sshd_pid"), self.path("sshd_config"), state.get("sshd_started")):
            raise SandboxError("a sandbox already runs in %s; stop it first" % self.root)

    def _make_keys(self):
        for name, comment in (("ssh_host_ed25519_key", "sandbox host"), ("id_ed25519", self.account)):
            key = self.path("keys", name)
            if not os.path.lexists(key):
                self._made("keys", name)
                self._made("keys", name + ".pub")
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", key],
                               check=True, stdin=subprocess.DEVNULL)
        self._write(("authorized_keys",), read_bytes(self.key + ".pub"), 0o600)

    def _write_nss(self):
        """passwd/group files for nss_wrapper: one view for the client, one for sshd."""
        uid, gid = os.getuid(), os.getgid()
        with open("/etc/passwd", encoding="utf-8") as source:
            system = [line.rstrip("\n") for line in source if line.strip()]
        user = next((line.split(":")[0] for line in system if line.split(":")[2:3] == [str(uid)]),
                    "sandbox-user")
        others = [line for line in system if line.split(":")[2:3] != [str(uid)]]
        # The client: the current uid's home is the sandbox home. For the
        # user's own ssh, which logs in as the local user unless told
        # otherwise, the current uid is the account itself.
        local = self.account if self.own_ssh else user
        client = ["%s:x:%d:%d:vexa sandbox:%s:/bin/sh" % (local, uid, gid, self.home)] + [
            line for line in others if line.split(":")[0] != local]
        # sshd: the machine's users (sshd needs its privilege-separation user) and
        # the sandbox account on the current uid, at home in DIR/remote.
        server = ["%s:x:%d:%d:vexa sandbox:%s:/bin/sh" % (user, uid, gid, self.home)] + others
        for account in [self.account] + self.more_accounts:
            server.append("%s:x:%d:%d:vexa sandbox account:%s:/bin/sh" % (account, uid, gid, self.remote))
        self._write(("nss", "passwd"), "\n".join(client) + "\n")
        self._write(("nss", "passwd.sshd"), "\n".join(server) + "\n")
        with open("/etc/group", "rb") as group:
            self._write(("nss", "group"), group.read())

    def _write_client_config(self):
        self._make_folder("home", ".ssh", mode=0o700)
        key = read_bytes(self.key)
        self._write(("home", ".ssh", "identity"), key, 0o600)
        if self.own_ssh:
            # The key under the name the README's lines give it, and under
            # the name ssh tries by itself.
            for name in (self.account + ".id", "id_ed25519"):
                self._write(("home", ".ssh", name), key, 0o600)
        config = (
            "# The sandbox's center alias: `vexa_cloud ssh %(alias)s CMD`,\n"
            "# `vexa_cloud scp FILE %(alias)s:/path`.\n"
            "Host %(alias)s\n"
            "    HostName %(center)s\n"
            "    User %(account)s\n"
            "    IdentityFile %(key)s\n"
        ) % {"alias": ALIAS, "center": CENTER, "account": self.account, "key": self.key}
        self._write(("home", ".ssh", "config"), config, 0o600)

    def _sshd_config(self, main, alt):
        return "\n".join([
            "Port %d" % main,
            "Port %d" % alt,
            "ListenAddress 127.0.0.1",
            "HostKey %s" % self.path("keys", "ssh_host_ed25519_key"),
            "PidFile %s" % self.path("sshd.pid"),
            "AuthorizedKeysFile %s" % self.path("authorized_keys"),
            "AllowUsers %s" % " ".join([self.account] + self.more_accounts),
            # The account runs under the current uid, which is root in CI.
            "PermitRootLogin prohibit-password",
            "AuthenticationMethods publickey",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            "StrictModes no",
            "UseDNS no",
            "PrintMotd no",
            "PrintLastLog no",
            "X11Forwarding no",
            "AllowTcpForwarding %s" % ("local" if self.forwarding else "no"),
            "AllowAgentForwarding no",
            "PermitTunnel no",
            "MaxStartups 64:30:128",
            "LogLevel VERBOSE",
            "Subsystem sftp internal-sftp",
            "",
        ])

    def _sshd_env(self):
        env = dict(os.environ)
        env.update(LD_PRELOAD=NSS_WRAPPER, NSS_WRAPPER_PASSWD=self.path("nss", "passwd.sshd"),
                   NSS_WRAPPER_GROUP=self.path("nss", "group"))
        return env

    def _start_sshd(self):
        if os.geteuid() == 0 and not os.path.isdir(PRIVSEP_DIR):
            os.makedirs(PRIVSEP_DIR, mode=0o755, exist_ok=True)
        for _attempt in range(5):
            main, alt = free_port(), free_port()
            if main == alt:
                continue
            self._write(("sshd_config",), self._sshd_config(main, alt), 0o600)
            check = subprocess.run([SSHD, "-t", "-f", self.path("sshd_config")], env=self._sshd_env(),
                                   capture_output=True, text=True)
            if check.returncode != 0:
                raise SandboxError("sshd rejects its configuration: " + check.stderr.strip())
            process = subprocess.Popen(
                [SSHD, "-D", "-f", self.path("sshd_config"), "-E", self.sshd_log],
                env=self._sshd_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=self._binding())
            self.sshd_pid = process.pid
            self.sshd_started = start_time(process.pid)
            try:
                wait_until(lambda: process.poll() is not None or (listening(main) and listening(alt)),
                           10, "sshd to listen")
            except SandboxError:
                pass
            if process.poll() is None and listening(main) and listening(alt):
                self.ports.update(sshd=main, sshd_alt=alt)
                return
            # A port taken in between by someone else: try another pair.
            terminate(process.pid, self.path("sshd_config"), started=self.sshd_started)
            self.sshd_pid = self.sshd_started = None
        raise SandboxError("sshd did not start; see " + self.sshd_log)

    def restart_sshd(self):
        """Stops sshd and starts it again, so that it reads its host key anew.
        Its ports may change: set the scenario again afterwards."""
        terminate(self.sshd_pid, self.path("sshd_config"), started=self.sshd_started)
        self.sshd_pid = self.sshd_started = None
        self._start_sshd()

    def _binding(self):
        return bound_to_this_process() if self.bound else None

    def _start_helper(self):
        plan = {"relays": self.relays,
                "forwarders": [{"name": "flaky", "target": self.ports["sshd"], "drop_first": 1}],
                "web": self.own_ssh}
        self._write(("helper-plan.json",), json.dumps(plan))
        state = self.path("helper-state.json")
        if os.path.lexists(state):
            os.unlink(state)
        self._made("helper-state.json")
        if not os.path.lexists(self.path("helper.log")):
            self._made("helper.log")
        log = os.open(self.path("helper.log"),
                      os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        try:
            process = subprocess.Popen([sys.executable, RELAY_HELPER, self.path("helper-plan.json"), state],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True, preexec_fn=self._binding())
        finally:
            os.close(log)
        self.helper_pid = process.pid
        self.helper_started = start_time(process.pid)
        wait_until(lambda: os.path.exists(state) or process.poll() is not None, 10,
                   "the relay helper to listen")
        if process.poll() is not None:
            raise SandboxError("the relay helper failed; see " + self.path("helper.log"))
        self.helper_state = read_json(state)

    # -- scenario

    def relay_ports(self):
        return list(self.helper_state["relays"])

    def flaky_port(self):
        return self.helper_state["forwarders"]["flaky"]["port"]

    def helper_counts(self):
        """The relay helper's current connection counts."""
        return read_json(self.path("helper-state.json"))

    def wait_for_counts(self, condition, seconds=5):
        """The helper's counts once `condition` holds of them (the helper counts
        a connection when it accepts it, which may trail the client a little),
        or the last counts after `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            counts = self.helper_counts()
            if condition(counts) or time.monotonic() > deadline:
                return counts
            time.sleep(0.05)

    def scenario(self, tunnel_ports=None, knop=None, **extra):
        """The account's default scenario: every relay node, node 0 through the
        main sshd port, node 1 through the alternative one, knop 201."""
        nodes = []
        for index, port in enumerate(self.relay_ports()):
            tunnel_port = self.ports["sshd_alt"] if index == 1 else self.ports["sshd"]
            if tunnel_ports and index in tunnel_ports:
                tunnel_port = tunnel_ports[index]
            nodes.append({"ip": "127.0.0.1", "port": port, "area": "loopback-%d" % (index + 1),
                          "tunnel": {"ip": "127.0.0.1", "port": tunnel_port, "remote_ip": "10.0.0.1"}})
        scenario = {"nodes": nodes, "knop": knop or {"status": 201, "body": ""}}
        scenario.update(extra)
        return scenario

    def set_scenario(self, scenario=None):
        """Replaces the account's scenario (default: self.scenario()) and clears
        its request log."""
        self.tunnel_ids = self.services.put_scenario(self.account, scenario or self.scenario())
        return self.tunnel_ids

    def service_log(self):
        return self.services.log(self.account)

    # -- running the program

    def env(self, extra=None, path=None):
        """The environment of a run inside the sandbox."""
        env = {key: value for key, value in os.environ.items()
               if key.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        preload = env.get("LD_PRELOAD", "")
        env.update(
            LD_PRELOAD=(NSS_WRAPPER + " " + preload).strip(),
            NSS_WRAPPER_PASSWD=self.path("nss", "passwd"),
            NSS_WRAPPER_GROUP=self.path("nss", "group"),
            # The static test program reads the user database itself, out of
            # nss_wrapper's reach: it is pointed at the same file.
            VEXA_TEST_PASSWD=self.path("nss", "passwd"),
            HOME=self.home,
            LC_ALL="C.UTF-8",
            # A sanitizer build would otherwise refuse the preloaded wrapper.
            ASAN_OPTIONS=("verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")).rstrip(":"),
        )
        if self.own_ssh:
            env.update(USER=self.account, LOGNAME=self.account)
            env[SESSION_VARIABLE] = self.session
        env.update(self.services.environment())
        env.pop("SSL_CERT_DIR", None)
        if path is not None:
            env["PATH"] = path
        if extra:
            env.update(extra)
        return env

    def run(self, args, input_text="", timeout=120, env=None, cwd=None, path=None, program=None):
        """Runs vexa_cloud_test with `args` in the sandbox and returns a
        CompletedProcess with stdout and stderr as text.

        The output goes through files, not pipes: a tool that leaves a daemon
        behind (sshfs) would otherwise hold the pipes open after it returned."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                tempfile.TemporaryFile() as source:
            source.write(input_text.encode())
            source.seek(0)
            command = self.command(program or self.program) + list(args)
            process = subprocess.Popen(command, stdin=source, stdout=out, stderr=err, cwd=cwd,
                                       env=self.env(env, path), start_new_session=True)
            try:
                status = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                raise
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(command, status, out.read().decode(errors="replace"),
                                               err.read().decode(errors="replace"))

    def command(self, program, name=None):
        """The words that start `program` (as `name`, if given)."""
        return ["exec", "-a", name, program] if name else [program]

    # -- teardown and state

    def _save(self):
        state = {
            "root": self.root, "build_dir": self.build_dir, "account": self.account,
            "center": CENTER, "center_display": CENTER_DISPLAY, "alias": ALIAS,
            "relays": self.relays, "ports": self.ports, "helper": self.helper_state,
            "tunnel_ids": self.tunnel_ids, "sshd_pid": self.sshd_pid, "sshd_started": self.sshd_started,
            "helper_pid": self.helper_pid, "helper_started": self.helper_started,
            "services": dict(self.services.info, started=self.services.started),
            "own_ssh": self.own_ssh, "session": self.session,
        }
        self._write(("sandbox.json",), json.dumps(state, indent=2) + "\n")
        self._note_made()

    def _write_tools(self):
        env = self.env()
        keep = ("LD_PRELOAD", "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP", "VEXA_TEST_PASSWD", "HOME",
                "SSL_CERT_FILE",
                "VEXA_TEST_ACCESS_URL", "VEXA_TEST_KNOP_URL")
        exports = "".join("export %s=%s\n" % (name, shell_quote(env[name])) for name in keep)
        start = self.command(self.program, "vexa_cloud")
        if start[0] != "exec":
            start.insert(0, "exec")
        self._write(("bin", "vexa_cloud"),
                   "#!/bin/bash\n"
                   "# vexa_cloud inside the sandbox %s: the build's test program, with the\n"
                   "# sandbox's user database, home, services and trusted test CA.\n"
                   "unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY SSL_CERT_DIR\n"
                   "%s"
                   "%s \"$@\"\n"
                   % (self.root, exports, " ".join(shell_quote(word) for word in start)),
                   0o755)
        self._write(("env.sh",),
                   "# Source this file to use the sandbox from a shell.\n"
                   "export PATH=%s:\"$PATH\"\n"
                   "export VEXA_SANDBOX=%s\n"
                   "export VEXA_SANDBOX_ACCOUNT=%s\n"
                   "export VEXA_SANDBOX_CENTER=%s\n"
                   "export VEXA_SANDBOX_ALIAS=%s\n"
                   "export VEXA_SANDBOX_REMOTE=%s\n"
                   "export VEXA_SANDBOX_SSHD_PORT=%d\n"
                   % (shell_quote(self.path("bin")), shell_quote(self.root), shell_quote(self.account),
                      CENTER, ALIAS, shell_quote(self.remote), self.ports["sshd"]))
        if self.own_ssh:
            self._write_own_ssh_file(env)

    def _write_own_ssh_file(self, env):
        """DIR/own-ssh.sh: what makes a shell the account's, for the user's own
        ssh. ssh takes the home (~/.ssh) from the user database, not from
        HOME, hence nss_wrapper in the shell itself; and the ProxyCommand that
        `vexa_cloud config` writes starts the test build directly, with the
        environment ssh was given, hence the services' variables."""
        exports = "".join("export %s=%s\n" % (name, shell_quote(env[name])) for name in (
            "NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP", "VEXA_TEST_PASSWD", "HOME", "USER", "LOGNAME",
            "SSL_CERT_FILE", "VEXA_TEST_ACCESS_URL", "VEXA_TEST_KNOP_URL", SESSION_VARIABLE))
        self._write(("own-ssh.sh",),
                   "# Source this file in a shell of its own: that shell, and everything started\n"
                   "# from it, is the sandbox account %(account)s at home in %(home)s,\n"
                   "# for the user's own ssh. `scripts/sandbox.sh stop` ends what it left running.\n"
                   ". %(env)s\n"
                   "unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY SSL_CERT_DIR\n"
                   "# The account has no agent: only its own key is offered.\n"
                   "unset SSH_AUTH_SOCK\n"
                   "export LD_PRELOAD=\"%(wrapper)s${LD_PRELOAD:+ $LD_PRELOAD}\"\n"
                   "# A sanitizer build would otherwise refuse the preloaded wrapper.\n"
                   "export ASAN_OPTIONS=\"verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}\"\n"
                   "%(exports)s"
                   "# A web server on the center side, to forward a port to.\n"
                   "export VEXA_SANDBOX_WEB_PORT=%(web)d\n"
                   % {"account": self.account, "home": self.home, "env": shell_quote(self.path("env.sh")),
                      "wrapper": NSS_WRAPPER, "exports": exports, "web": self.helper_state["web"]})

    def control_folders(self):
        """Where the account's shared logins put their control sockets: the
        home's ~/.ssh, as ssh names it and as it resolves."""
        folder = self.path("home", ".ssh")
        return {folder, os.path.realpath(folder)}

    def stop(self):
        """Ends what the sandbox started: its sshd, its relay helper and its
        services instance (not the test run's), each by its process id and
        start time, and waited for; for the user's own ssh also what the
        account's shell left running (own_ssh_processes), and the account's
        home, when start made them."""
        if self.own_ssh:
            for pid, command in own_ssh_processes(self.session, self.control_folders()):
                terminate(pid, command)
        terminate(self.helper_pid, self.path("helper-plan.json"), started=self.helper_started)
        self.helper_pid = self.helper_started = None
        terminate(self.sshd_pid, self.path("sshd_config"), started=self.sshd_started)
        self.sshd_pid = self.sshd_started = None
        if self.services:
            self.services.stop()
        if self.own_ssh and self.claimed:
            # The generated configuration, pinned keys and control sockets:
            # the next start begins with a fresh account.
            removed = [name for name in ("home", "own-ssh.sh") if name in self.made]
            for name in removed:
                if os.path.isdir(self.path(name)) and not os.path.islink(self.path(name)):
                    shutil.rmtree(self.path(name), ignore_errors=True)
                elif os.path.lexists(self.path(name)):
                    os.unlink(self.path(name))
                self.made = [path for path in self.made
                             if path != name and not path.startswith(name + os.sep)]
            if removed:
                self._note_made()
        if self in _BOUND:
            _BOUND.remove(self)


# Sandboxes bound to this process; stopped on the way out should a test run
# end without stopping them (an interrupt, say).
_BOUND = []


@atexit.register
def _stop_bound():
    for sandbox in list(_BOUND):
        sandbox.stop()


def build_python(build_dir):
    """The Python for the services that the build was configured with
    (CMakeCache.txt)."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
            for line in cache:
                if line.split(":", 1)[0] == "VEXA_TEST_PYTHON" and "=" in line:
                    return line.split("=", 1)[1].strip() or sys.executable
    except OSError as failure:
        raise SandboxError("%s is no configured build directory: %s" % (build_dir, failure)) from failure
    return sys.executable


# ------------------------------------------------------------------ command line


def default_dir():
    return os.environ.get("VEXA_SANDBOX_DIR") or os.path.join(
        os.environ.get("TMPDIR", "/tmp"), "vexa_cloud-sandbox")


def command_start(args):
    account = args.account or ("zhangsan" if args.own_ssh else "vexa-demo")
    sandbox = Sandbox(args.dir, args.build, account, relays=args.relays, own_ssh=args.own_ssh)
    sandbox.start(detached=True)
    print("sandbox up in %s" % sandbox.root)
    print_status(read_json(sandbox.path("sandbox.json")))
    return 0


def print_status(state):
    alive = lambda pid: "running" if pid_alive(pid) else "stopped"  # noqa: E731
    print("  account  %s   center %s (%s)   alias %s" %
          (state["account"], state["center"], state["center_display"], state["alias"]))
    print("  sshd     127.0.0.1 ports %d (main) and %d (alt), pid %s, %s" %
          (state["ports"]["sshd"], state["ports"]["sshd_alt"], state["sshd_pid"], alive(state["sshd_pid"])))
    print("  relays   %s, flaky forwarder %d, pid %s, %s" %
          (", ".join(str(port) for port in state["helper"]["relays"]),
           state["helper"]["forwarders"]["flaky"]["port"], state["helper_pid"], alive(state["helper_pid"])))
    services = state["services"]
    print("  services https://127.0.0.1:%d (access), https://127.0.0.1:%d (knop), state %s" %
          (services["access_port"], services["knop_port"], services["state_dir"]))
    print("  remote   %s   home %s" % (os.path.join(state["root"], "remote"), os.path.join(state["root"], "home")))
    print("  use it:  . %s" % os.path.join(state["root"], "env.sh"))
    print("           vexa_cloud ssh %s@%s 'uname -n; echo $SSH_CONNECTION'" % (state["account"], state["center"]))
    if state.get("own_ssh"):
        print("  own ssh: in a shell of its own (bash), . %s" % os.path.join(state["root"], "own-ssh.sh"))
        print("           vexa_cloud config --install; ssh %s 'echo $USER'" % state["center"])


def command_status(args):
    state = load_state(args.dir)
    if state is None:
        print("no sandbox in %s" % args.dir)
        return 1
    print("sandbox in %s" % args.dir)
    print_status(state)
    return 0 if pid_alive(state["sshd_pid"]) and pid_alive(state["helper_pid"]) else 1


def load_state(directory):
    """DIR/sandbox.json, or None when there is none; only from a folder that
    start could have made (check_own_folder), as what it names is acted on."""
    if not os.path.lexists(directory):
        return None
    check_folders_above(directory)
    check_own_folder(directory, advice="no sandbox of this user's can be there, so none is used")
    state_file = os.path.join(directory, "sandbox.json")
    if not os.path.lexists(state_file):
        return None
    return json.loads(read_bytes(state_file))


def load(directory):
    """The sandbox described by DIR/sandbox.json, for the commands after start.
    Every program it runs is this one's (the Python that runs it), never one
    that the file names; the processes it ends are the ones the file records,
    each only while its id, start time and command line still match."""
    state = load_state(directory)
    if state is None:
        raise SandboxError("no sandbox in %s" % directory)
    sandbox = Sandbox(directory, state["build_dir"], state["account"], state["relays"],
                      own_ssh=state.get("own_ssh", False), python=sys.executable)
    sandbox.bound = False
    sandbox.claimed = True
    sandbox.made = read_made_record(directory) or []
    sandbox.session = state.get("session") or sandbox.session
    sandbox.sshd_pid = state["sshd_pid"]
    sandbox.sshd_started = state.get("sshd_started")
    sandbox.helper_pid = state["helper_pid"]
    sandbox.helper_started = state.get("helper_started")
    sandbox.ports = state["ports"]
    sandbox.helper_state = state["helper"]
    info = dict(state["services"])
    started = info.pop("started")
    # Its own instance lives in DIR/services; any other is not its to end.
    if started and os.path.realpath(info.get("state_dir", "")) != os.path.realpath(sandbox.path("services")):
        started = False
    sandbox.services = Services(info, sandbox.python, started)
    return sandbox


def command_stop(args):
    if load_state(args.dir) is None:
        print("no sandbox in %s" % args.dir)
        return 0
    sandbox = load(args.dir)
    sandbox.stop()
    os.unlink(os.path.join(args.dir, "sandbox.json"))
    print("sandbox in %s stopped" % args.dir)
    return 0


# name -> (what it does, how to make it from the sandbox's default scenario)
SCENARIOS = {
    "default": ("the relay nodes; node 0's tunnel on sshd's main port, node 1's on its alt port; "
                "knop answers 201", lambda sandbox: sandbox.scenario()),
    "flaky": ("node 0's tunnel through the forwarder that drops its next connection "
              "(rsync restarts once; ssh and scp fail once)",
              lambda sandbox: sandbox.scenario(tunnel_ports={0: sandbox.flaky_port()})),
    "knop-200": ("the knop endpoint answers 200 instead of 201",
                 lambda sandbox: sandbox.scenario(knop={"status": 200, "body": "accepted, not created"})),
    "access-500": ("the route query answers 500",
                   lambda sandbox: sandbox.scenario(routes={"status": 500, "body": "maintenance"})),
    "broken-json": ("the route query answers a cut-off JSON text",
                    lambda sandbox: sandbox.scenario(routes={"status": 200, "body": '{"routes": ['})),
}


def command_scenario(args):
    if args.name not in SCENARIOS:
        for name, (text, _make) in SCENARIOS.items():
            print("  %-12s %s" % (name, text))
        return 0 if args.name is None else 1
    sandbox = load(args.dir)
    text, make = SCENARIOS[args.name]
    sandbox.set_scenario(make(sandbox))
    if args.name == "flaky":
        if not runs(sandbox.helper_pid, sandbox.path("helper-plan.json"), sandbox.helper_started):
            raise SandboxError("the relay helper of %s does not run" % sandbox.root)
        os.kill(sandbox.helper_pid, signal.SIGUSR1)
    print("scenario %s: %s" % (args.name, text))
    return 0


def command_log(args):
    """What the access service and the knop endpoint saw for the account."""
    sandbox = load(args.dir)
    for entry in sandbox.service_log():
        detail = ""
        if entry["service"] == "knop":
            detail = "verdict %s, answered %s" % (entry.get("verdict"), entry.get("status"))
        elif entry["service"] == "routes":
            agents = [value for key, value in entry.get("headers", []) if key.lower() == "user-agent"]
            detail = "from %s" % (agents[0] if agents else "no User-Agent")
        elif entry["service"] == "tunnel":
            answer = entry.get("answer") or {}
            detail = "tunnel %s -> %s:%s" % (entry.get("tunnel_id"), answer.get("ip"), answer.get("port"))
        print("%-7s %-5s %s %s" % (entry["service"], entry["method"],
                                   entry["path"] + ("?" + entry["query"] if entry.get("query") else ""), detail))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="A loopback sandbox for vexa_cloud.")
    parser.add_argument("command", choices=("start", "status", "stop", "scenario", "log"))
    parser.add_argument("name", nargs="?", help="scenario: %s" % ", ".join(SCENARIOS))
    parser.add_argument("--dir", default=default_dir(), help="sandbox directory (default %(default)s)")
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"),
                        help="build directory holding vexa_cloud_test (default %(default)s)")
    parser.add_argument("--relays", type=int, default=1, help="number of relay nodes (default 1)")
    parser.add_argument("--account", help="sandbox account (default vexa-demo; zhangsan with --own-ssh)")
    parser.add_argument("--own-ssh", action="store_true",
                        help="set up for the user's own ssh: DIR/own-ssh.sh, port forwarding")
    args = parser.parse_args(argv)
    args.dir = os.path.abspath(args.dir)
    # A start cut short by any of these stops what it had started already.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    try:
        commands = {"start": command_start, "status": command_status, "stop": command_stop,
                    "scenario": command_scenario, "log": command_log}
        return commands[args.command](args)
    except (SandboxError, subprocess.CalledProcessError, OSError) as failure:
        print("sandbox: %s" % failure, file=sys.stderr)
        return 1
    except KeyboardInterrupt as stop:
        print("sandbox: interrupted (%s)" % (stop or "Ctrl-C"), file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
