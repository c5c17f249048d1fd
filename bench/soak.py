#!/usr/bin/env python3
"""Soak benchmark: many launches against the sandbox under faults, side by side.

    /usr/bin/python3 bench/soak.py [--build DIR] [--launches N] [--parallel P] [--seed S]

Brings up a loopback sandbox (sandbox/sandbox.py: a real sshd, relay
stand-ins, the local HTTPS services) and runs N launches (default 1000) of
`vexa_cloud ssh ACCOUNT@CENTER CMD`, P at a time (default 32). Each launch
draws its fault from a schedule seeded with S, so that a run can be repeated:

  healthy, access 500, broken JSON, a stall, a dripping body, all relays
  dead, one relay dead, ticket refused, tunnel port closed, connection reset
  in the body, SIGTERM, SIGHUP or SIGINT at a random moment.

Each launch slot has an account of its own, so every launch has its own
scenario at the services. Every launch runs in a session of its own, in a
folder of its own that is also its TMPDIR, under GNU time for its peak
resident memory. For every launch the soak checks

  - the status class its fault must give,
  - and afterwards, that no process of its session is left, no process holds
    a descriptor into its folder, nothing is mounted there and no temporary
    file is left in it;

a launch that fails either check is a surprise. It prints a table per fault
(count, statuses, median and slowest time, the fault's time bound and how
many launches went past it, peak memory, surprises) and every surprise.

Nothing about time is asserted: the bounds are goals printed beside the
figures. A launch still running after HANG_SECONDS has hung; it is ended
then, so that the soak ends, and its status makes it a surprise. The status
is 1 when there was a surprise or a launch has no figures, 77 (with the
reason) when the sandbox or GNU time is not to be had. The test suite runs a
short soak (bench.soak_short) to keep it working.
"""

import argparse
import collections
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "sandbox"))

import sandbox as sandbox_module  # noqa: E402

TIME = "/usr/bin/time"
# The test program's HTTP limits (tests/CMakeLists.txt defaults); the bounds
# below leave room for a loaded machine on top of them.
STALL_SECONDS = 3
DEADLINE_SECONDS = 10
# Far past every bound: a launch still running then will not end by itself.
HANG_SECONDS = 120


class ClosedPort:
    """A loopback port that refuses connections: bound, never listening."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]

    def close(self):
        self.socket.close()


# Status classes: what a launch under the fault may end with. A negative
# number is death by that signal.
LAUNCH_FAILED = {1}
TOOL_RAN = {0}
TOOL_FAILED = {255}


def signal_statuses(signo):
    # Before the tool starts the launcher ends of the signal itself; once it
    # runs, the tool gets the signal and the launcher hands back how the tool
    # took it (ssh dies of it, or exits 255).
    return {-signo, 128 + signo, 255}


class Faults:
    """The fault plans: each a scenario for the services, the remote command,
    the signal to send (if any), the statuses allowed and the time bound (a
    goal, reported beside the figures)."""

    def __init__(self, sandbox, closed):
        self.sandbox = sandbox
        self.closed = closed

    def base(self, **extra):
        return self.sandbox.scenario(**extra)

    def with_tunnel(self, answer):
        # Every node's tunnel query gets this raw answer.
        scenario = self.base()
        for node in scenario["nodes"]:
            node.pop("tunnel", None)
        scenario["tunnel"] = answer
        return scenario

    def plans(self):
        closed = self.closed.port
        dead_node = {"ip": "127.0.0.1", "port": closed, "area": "dead"}
        all_dead = self.base()
        all_dead["nodes"] = [dict(node, port=closed) for node in all_dead["nodes"]]
        one_dead = self.base()
        one_dead["nodes"].append(dict(one_dead["nodes"][0], **dead_node))
        return {
            "healthy": (self.base(), "true", None, TOOL_RAN, 30),
            "access 500": (self.base(routes={"status": 500, "body": "down"}), "true", None,
                           LAUNCH_FAILED, 15),
            "broken JSON": (self.base(routes={"body": '{"areas": ['}), "true", None,
                            LAUNCH_FAILED, 15),
            "stall": (self.with_tunnel({"status": 200, "stall": 600}), "true", None, LAUNCH_FAILED,
                      STALL_SECONDS + 20),
            "dripping body": (self.with_tunnel({"status": 200, "body": "x" * 600, "trickle": 1}), "true", None,
                              LAUNCH_FAILED, DEADLINE_SECONDS + 20),
            # No node answers the probe: the first is taken all the same, and
            # its tunnel works.
            "all relays dead": (all_dead, "true", None, TOOL_RAN, 30),
            "one relay dead": (one_dead, "true", None, TOOL_RAN, 30),
            "ticket refused": (self.base(knop={"status": 403, "body": "refused"}), "true", None,
                               LAUNCH_FAILED, 15),
            "tunnel port closed": (self.base(tunnel_ports={0: closed, 1: closed, 2: closed}),
                                   "true", None, TOOL_FAILED, 30),
            "reset in the body": (self.with_tunnel({"status": 200, "body": '{"ip": "127.',
                                                    "truncate": True}),
                                  "true", None, LAUNCH_FAILED, 15),
            "SIGTERM": (self.base(), "sleep 5", signal.SIGTERM, signal_statuses(signal.SIGTERM), 30),
            "SIGHUP": (self.base(), "sleep 5", signal.SIGHUP, signal_statuses(signal.SIGHUP), 30),
            "SIGINT": (self.base(), "sleep 5", signal.SIGINT, signal_statuses(signal.SIGINT), 30),
        }


def descriptors_into(folder):
    """(pid, target) of every open descriptor that points into `folder`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        fd_dir = "/proc/%s/fd" % entry
        try:
            names = os.listdir(fd_dir)
        except OSError:
            continue
        for name in names:
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if target.startswith(folder + "/") or target == folder:
                found.append((int(entry), target))
        try:
            cwd = os.readlink("/proc/%s/cwd" % entry)
        except OSError:
            continue
        if cwd.startswith(folder + "/") or cwd == folder:
            found.append((int(entry), "cwd " + cwd))
    return found


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as source:
            return source.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def mounts_under(folder):
    with open("/proc/self/mountinfo", encoding="utf-8") as source:
        return [line.split()[4] for line in source if line.split()[4].startswith(folder)]


class Launch:
    """One launch and what came of it."""

    def __init__(self, index, fault, delay):
        self.index = index
        self.fault = fault
        self.delay = delay  # before the signal, if the fault sends one
        self.status = None
        self.seconds = None
        self.peak_kib = None
        self.surprises = []


def parse_time_report(path):
    """(status, peak KiB) from GNU time's report; a negative status is death
    by that signal."""
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
    except OSError:  # GNU time itself was ended, hung launch and all
        return None, None
    status, peak = None, None
    for line in text.splitlines():
        killed = re.search(r"terminated by signal (\d+)", line)
        if killed:
            status = -int(killed.group(1))
        numbers = re.fullmatch(r"(\d+) (\d+)", line.strip())
        if numbers:
            peak = int(numbers.group(1))
            if status is None:
                status = int(numbers.group(2))
    return status, peak


def launcher_of(time_pid, seconds=5):
    """The launcher, GNU time's only child, once it exists."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (time_pid, time_pid)) as source:
                children = source.read().split()
        except OSError:
            return None
        if children:
            return int(children[0])
        time.sleep(0.005)
    return None


def run_launch(sandbox, account, plan, launch, work):
    scenario, command, signo, allowed, _bound = plan
    sandbox.services.put_scenario(account, scenario)
    folder = os.path.join(work, "launch-%04d" % launch.index)
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp)
    report = os.path.join(folder, "time.txt")
    env = sandbox.env({"TMPDIR": tmp})
    words = [TIME, "-o", report, "-f", "%M %x", sandbox.program, "ssh", "-i", sandbox.key,
             "%s@%s" % (account, sandbox_module.CENTER), command]
    with open(os.path.join(folder, "out"), "wb") as out, \
            open(os.path.join(folder, "err"), "wb") as err:
        start = time.monotonic()
        process = subprocess.Popen(words, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   cwd=folder, env=env, start_new_session=True)
        if signo is not None:
            launcher = launcher_of(process.pid)
            time.sleep(launch.delay)
            if launcher is not None:
                try:
                    os.kill(launcher, signo)
                except ProcessLookupError:
                    pass
        try:
            process.wait(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            launch.surprises.append("hung: still running after %d s, ended" % HANG_SECONDS)
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        launch.seconds = time.monotonic() - start
    launch.status, launch.peak_kib = parse_time_report(report)
    if launch.peak_kib is None:
        launch.surprises.append("no peak memory in GNU time's report")
    if launch.status not in allowed:
        with open(os.path.join(folder, "out"), encoding="utf-8", errors="replace") as source:
            said = source.read().strip().splitlines()[-1:] or [""]
        launch.surprises.append("status %s, expected one of %s (%s)"
                                % (launch.status, sorted(allowed), said[0][:200]))
    # What the launch may not leave behind.
    left = sandbox_module.session_processes(process.pid)
    if left:
        launch.surprises.append("processes left in its session: %s" % left)
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    held = descriptors_into(folder)
    # A sibling launch forked from this process holds copies of every
    # descriptor for a moment, until it closes them before its exec; only
    # what is still held a little later counts.
    for _ in range(5):
        if not held:
            break
        time.sleep(0.2)
        held = descriptors_into(folder)
    if held:
        launch.surprises.append("descriptors held into its folder: %s" % [
            (pid, target, command_of(pid)) for pid, target in held])
    mounted = mounts_under(folder)
    if mounted:
        launch.surprises.append("mounts left: %s" % mounted)
    if os.listdir(tmp):
        launch.surprises.append("temporary files left: %s" % os.listdir(tmp))
    if not launch.surprises:
        shutil.rmtree(folder, ignore_errors=True)


def table(launches, bounds):
    """The figures per fault; `bounds` is each fault's time bound."""
    by_fault = collections.OrderedDict()
    for launch in launches:
        by_fault.setdefault(launch.fault, []).append(launch)
    head = "%-20s %6s  %-28s %9s %9s %8s %5s %10s %9s" % (
        "fault", "count", "statuses", "median s", "slowest s", "bound s", "over", "peak KiB",
        "surprises")
    lines = [head, "-" * len(head)]
    for fault, group in by_fault.items():
        statuses = collections.Counter(launch.status for launch in group)
        shown = " ".join("%s:%d" % (status, count) for status, count in sorted(
            statuses.items(), key=lambda item: (item[0] is None, item[0] or 0)))
        times = [launch.seconds for launch in group if launch.seconds is not None]
        peaks = [launch.peak_kib for launch in group if launch.peak_kib]
        lines.append("%-20s %6d  %-28s %9s %9s %8d %5d %10s %9d" % (
            fault, len(group), shown,
            "%.2f" % statistics.median(times) if times else "-",
            "%.2f" % max(times) if times else "-", bounds[fault],
            sum(1 for seconds in times if seconds > bounds[fault]),
            max(peaks) if peaks else "-", sum(1 for launch in group if launch.surprises)))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description="vexa_cloud soak benchmark under faults")
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--launches", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=32)
    parser.add_argument("--seed", type=int, default=19)
    args = parser.parse_args()
    if not os.access(TIME, os.X_OK):
        print("soak: GNU time (%s) is needed for the peak memory" % TIME, file=sys.stderr)
        return 77

    work = tempfile.mkdtemp(prefix="vexa-soak-")
    accounts = ["soak%d-%d" % (os.getpid(), slot) for slot in range(args.parallel)]
    sandbox = sandbox_module.Sandbox(os.path.join(work, "sandbox"), args.build, accounts[0],
                                     relays=3, more_accounts=accounts[1:])
    closed = ClosedPort()
    surprises = []
    try:
        try:
            sandbox.start()
        except sandbox_module.SandboxError as failure:
            print("soak: no sandbox: %s" % failure, file=sys.stderr)
            return 77
        plans = Faults(sandbox, closed).plans()
        names = list(plans)
        schedule = random.Random(args.seed)
        launches = [Launch(index, schedule.choice(names), schedule.uniform(0.0, 1.5))
                    for index in range(args.launches)]
        pending = collections.deque(launches)
        lock = threading.Lock()
        done = []

        def worker(account):
            while True:
                with lock:
                    if not pending:
                        return
                    launch = pending.popleft()
                try:
                    run_launch(sandbox, account, plans[launch.fault], launch, work)
                except Exception as failure:  # a broken soak is a surprise too
                    launch.surprises.append("soak error: %r" % (failure,))
                with lock:
                    done.append(launch)

        started = time.monotonic()
        threads = [threading.Thread(target=worker, args=(account,)) for account in accounts]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        elapsed = time.monotonic() - started

        done.sort(key=lambda launch: launch.index)
        print("%d launches, %d at a time, seed %d, %.1f s in all"
              % (len(done), args.parallel, args.seed, elapsed))
        print(table(done, {fault: plan[4] for fault, plan in plans.items()}))
        for launch in done:
            for surprise in launch.surprises:
                surprises.append("launch %d (%s, signal after %.2f s): %s"
                                 % (launch.index, launch.fault, launch.delay, surprise))
        if not done:
            surprises.append("no launch ran")
        for line in surprises:
            print("SURPRISE " + line)
        if surprises:
            print("kept for inspection: " + work)
    finally:
        closed.close()
        sandbox.stop()
        if not surprises:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if surprises else 0


if __name__ == "__main__":
    sys.exit(main())
