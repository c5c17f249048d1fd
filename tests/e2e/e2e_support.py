"""Shared pieces of the end-to-end suite: one sandbox per test module, files
with known contents, checksums and the launcher's log lines."""

import atexit
import hashlib
import os
import re
import shutil
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The sandbox is the benchmarks' too, so it lives beside the suite, not in it.
SANDBOX_DIR = os.path.join(SOURCE_DIR, "sandbox")
sys.path.insert(0, SANDBOX_DIR)

import sandbox as sandbox_module  # noqa: E402

BUILD_DIR = os.path.abspath(os.environ.get("VEXA_BUILD_DIR", os.path.join(SOURCE_DIR, "build")))
CENTER = sandbox_module.CENTER
CENTER_DISPLAY = sandbox_module.CENTER_DISPLAY
ALIAS = sandbox_module.ALIAS

# caller=FILE:LINE followed by the event's pairs: the launcher's log lines.
LOG_LINE = re.compile(r"^caller=[^ :]+:\d+ ")


def log_lines(stdout):
    return [line for line in stdout.splitlines() if LOG_LINE.match(line)]


def settled_options(stdout):
    """{option: value} from `ssh -G`'s output; of an option printed more
    than once (identityfile) the first serves, as it does for ssh."""
    options = {}
    for line in stdout.splitlines():
        key, _, value = line.partition(" ")
        options.setdefault(key, value)
    return options


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for block in iter(lambda: source.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def make_file(path, size):
    """A file of `size` random bytes; returns its checksum."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        left = size
        while left:
            chunk = os.urandom(min(left, 1 << 20))
            out.write(chunk)
            left -= len(chunk)
    return sha256(path)


def tree_digest(root):
    """{relative path: checksum} for every file below `root`, and the set of
    its directories, so that two trees can be compared name for name."""
    files, dirs = {}, set()
    for here, subdirs, names in os.walk(root):
        for name in subdirs:
            dirs.add(os.path.relpath(os.path.join(here, name), root))
        for name in names:
            full = os.path.join(here, name)
            files[os.path.relpath(full, root)] = sha256(full)
    return files, dirs


def describe(result):
    return "\nstatus %s\n--- stdout\n%s--- stderr\n%s" % (result.returncode, result.stdout, result.stderr)


class SandboxTestCase(unittest.TestCase):
    """Brings one sandbox up for the whole test class and takes it down after.

    RELAYS sets the number of relay nodes, FORWARDING whether sshd allows
    local port forwarding, OWN_SSH whether the sandbox is set up for the
    user's own ssh as `scripts/sandbox.sh start --own-ssh` sets it up (which
    allows forwarding too), ACCOUNT the account's name (default TAG-PID).
    Every test starts from the default scenario with an empty request log
    (setUp)."""

    RELAYS = 1
    FORWARDING = False
    OWN_SSH = False
    ACCOUNT = None
    TAG = "e2e"

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="vexa-%s-" % cls.TAG)
        account = cls.ACCOUNT or "%s-%d" % (cls.TAG, os.getpid())
        cls.sandbox = sandbox_module.Sandbox(os.path.join(cls.workdir, "sandbox"), BUILD_DIR, account,
                                             relays=cls.RELAYS, forwarding=cls.FORWARDING,
                                             own_ssh=cls.OWN_SSH)
        # Also on an interrupted run, which skips tearDownClass.
        atexit.register(cls._clean_up)
        try:
            cls.sandbox.start()
        except BaseException:
            cls._clean_up()
            raise
        cls.account = account

    @classmethod
    def tearDownClass(cls):
        cls._clean_up()

    @classmethod
    def _clean_up(cls):
        cls.sandbox.stop()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        self.sandbox.set_scenario()
        self.local = tempfile.mkdtemp(prefix="local-", dir=self.workdir)
        self.remote = tempfile.mkdtemp(prefix="remote-", dir=self.sandbox.remote)

    # -- helpers

    def run_vexa(self, *args, **options):
        """vexa_cloud ARGS in the sandbox, from the test's local directory."""
        options.setdefault("cwd", self.local)
        return self.sandbox.run(list(args), **options)

    def assertRan(self, result, status=0):
        self.assertEqual(result.returncode, status, describe(result))

    def services_seen(self, service):
        return [entry for entry in self.sandbox.service_log() if entry["service"] == service]

    def assertOneLaunch(self, operate):
        """The access service saw one route and one tunnel query for this
        account, center and tool, and the knop endpoint one verified ticket."""
        log = self.sandbox.service_log()
        kinds = [entry["service"] for entry in log]
        self.assertEqual(kinds, ["routes", "tunnel", "knop"], log)
        self.assertEqual((log[0]["center"], log[0]["operate"], log[0]["account"]),
                         (CENTER_DISPLAY, operate, self.account))
        self.assertEqual((log[2]["verdict"], log[2]["status"]), ("ok", 201))
