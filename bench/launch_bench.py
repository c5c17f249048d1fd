#!/usr/bin/env python3
"""Launch benchmark: what vexa_cloud adds in front of the tool it starts.

    /usr/bin/python3 bench/launch_bench.py [--build DIR] [--static-build DIR]
                                           [--baseline-build DIR] [--rounds N]

Brings up a loopback sandbox (sandbox/sandbox.py) with four relay nodes and,
in one invocation and in alternating order, times

  - a direct `ssh -p PORT ACCOUNT@127.0.0.1 true` to the sandbox's sshd (with
    the options the launcher gives ssh),
  - `vexa_cloud ssh ACCOUNT@CENTER true` with one relay node,
  - `vexa_cloud ssh ACCOUNT@CENTER true` with four relay nodes,
  - the same with four relay nodes of which one never answers (a loopback
    listener whose accept queue is full, so its SYNs go unanswered; in a
    third of the rounds, as it costs seconds),
  - each launch once per program: the build's test program and, with
    --static-build, the static build's one, and with --baseline-build the
    test program of another build (an older tree, say) as the baseline of
    the same run, all with the sandbox's user database and home and the key
    given with -i, as direct ssh has it,
  - the same two launches under `strace -f --seccomp-bpf` (only execve,
    connect, sendto and clone are stopped), from which each launch is split
    into its phases: start-up (exec to the route query's connect), route
    query, probing (first relay connect to the tunnel query's first send or
    connect), tunnel query, knop request (the ticket's first send, or its
    connect when the connection is made then, to the clone that spawns ssh),
    spawn (to ssh's execve) and the tool's own run;
  - eight 1-node launches started at once, against one launch alone (and
    eight direct ssh logins at once, against one alone);

then the start-up cost of `vexa_cloud --version` and of a parse error next to
`ssh -V`, and the peak resident memory of a launch (os.wait4's rusage of the
launcher with ssh replaced by /bin/true, and with the real ssh).

The test services keep connections open (HTTP/1.1 keep-alive), as a real
service does. Prints tables of medians (and 10th/90th percentiles) and ratios
against a baseline of the same run. Not a test: nothing is asserted.
"""

import argparse
import ctypes
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "sandbox"))

import sandbox as sandbox_module  # noqa: E402

COMMON_SSH_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                      "-o", "IdentitiesOnly=yes"]


def run_timed(command, env, cwd=None):
    """(wall seconds, exit status) of one run, output discarded."""
    start = time.perf_counter()
    status = subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return time.perf_counter() - start, status


class SilentNode:
    """A loopback port that never answers: a listener with a full accept
    queue, whose further SYNs the kernel drops. Holds the filling connections
    until close()."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(64):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            client.settimeout(0.3)
            self.fillers.append(client)
            try:
                client.connect(("127.0.0.1", self.port))
            except (socket.timeout, OSError):
                return
        raise RuntimeError("could not fill a loopback accept queue")

    def close(self):
        for client in self.fillers:
            client.close()
        self.listener.close()


def become_subreaper():
    """Orphans of our children are handed to us (Linux), so that peak_rss can
    wait for a process that a small shell started."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def peak_rss(command, env, cwd=None):
    """Peak resident set size (KiB) of `command` and of the children it waited for.

    The kernel carries a process's high-water mark across exec, so anything
    forked straight from this Python process would start at Python's own size.
    A shell (about a megabyte) starts the command instead and leaves it to us,
    the subreaper, and os.wait4 reports its rusage."""
    shell = subprocess.run(["/bin/sh", "-c", '"$@" </dev/null >/dev/null 2>&1 & echo $!', "sh"] + command,
                           env=env, cwd=cwd, capture_output=True, text=True, check=True)
    pid = int(shell.stdout.strip())
    _, status, usage = os.wait4(pid, 0)
    return usage.ru_maxrss, os.waitstatus_to_exitcode(status)


class Trace:
    """The events of one `strace -f -ttt` run that mark the launch's phases."""

    LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
    PORT = re.compile(r"sin_port=htons\((\d+)\)")
    FD = re.compile(r"^(?:connect|sendto)\((\d+),")

    def __init__(self, path, access_port, knop_port, relay_ports):
        self.events = {}
        relay_ports = set(relay_ports)
        main_pid = None
        port_of_fd = {}  # the threads share one descriptor table
        relay_connects = []
        access = []  # (stamp, "connect" or "send")
        knop = []
        spawns = []
        with open(path, encoding="utf-8", errors="replace") as source:
            for raw in source:
                match = self.LINE.match(raw)
                if not match:
                    continue
                pid, stamp, rest = int(match.group(1)), float(match.group(2)), match.group(3)
                if rest.startswith("execve("):
                    if main_pid is None:
                        main_pid = pid
                        self.events["exec"] = stamp
                    elif '"/usr/bin/ssh"' in rest or rest.startswith('execve("/usr/bin/ssh"'):
                        self.events.setdefault("tool", stamp)
                elif rest.startswith(("connect(", "sendto(")):
                    if "tool" in self.events:
                        continue
                    fd = self.FD.match(rest)
                    fd = int(fd.group(1)) if fd else None
                    if rest.startswith("connect("):
                        if "AF_INET" not in rest:
                            continue
                        port = self.PORT.search(rest)
                        port = int(port.group(1)) if port else None
                        port_of_fd[fd] = port
                        kind = "connect"
                    else:
                        port = port_of_fd.get(fd)
                        kind = "send"
                    if port == access_port:
                        access.append((stamp, kind))
                    elif port == knop_port:
                        knop.append((stamp, kind))
                    elif port in relay_ports and kind == "connect":
                        relay_connects.append(stamp)
                elif rest.startswith(("clone(", "clone3(", "vfork(")) and "CLONE_THREAD" not in rest \
                        and pid == main_pid:
                    # A new process (posix_spawn's vfork or a plain fork), not a thread.
                    spawns.append(stamp)
                elif rest.startswith("+++ exited") and pid == main_pid:
                    self.events["end"] = stamp
        connects = [stamp for stamp, kind in access if kind == "connect"]
        if connects:
            self.events["route"] = connects[0]
        if relay_connects:
            self.events["probe"] = relay_connects[0]
            # The tunnel query: a new connection, or a send on the kept one.
            later = [stamp for stamp, _ in access if stamp > relay_connects[0]]
            if later:
                self.events["tunnel"] = later[0]
        if "tunnel" in self.events:
            # The ticket: its connect, or its first send on a connection opened before.
            after = [stamp for stamp, _ in knop if stamp > self.events["tunnel"]]
            if after:
                self.events["knop"] = after[0]
        if "knop" in self.events:
            after = [stamp for stamp in spawns if stamp > self.events["knop"]]
            if after:
                self.events["spawn"] = after[0]

    PHASES = [
        ("start-up (exec to route query)", "exec", "route"),
        ("route query", "route", "probe"),
        ("probing the relay nodes", "probe", "tunnel"),
        ("tunnel query", "tunnel", "knop"),
        ("knop request", "knop", "spawn"),
        ("spawn of ssh", "spawn", "tool"),
        ("launcher total (exec to ssh's exec)", "exec", "tool"),
        ("ssh itself", "tool", "end"),
        ("whole launch, traced", "exec", "end"),
    ]

    def phases(self):
        out = {}
        for name, first, last in self.PHASES:
            if first in self.events and last in self.events:
                out[name] = self.events[last] - self.events[first]
        return out


def traced(strace, trace_file, command):
    """`command` under strace, writing to `trace_file` the calls that Trace reads
    (only they stop the program, through seccomp)."""
    return [strace, "-f", "-ttt", "-q", "--seccomp-bpf", "-o", trace_file,
            "-s", "0", "-e", "trace=execve,connect,sendto,clone,clone3,vfork"] + command


def summary(values):
    values = sorted(values)
    if not values:
        return None
    deciles = statistics.quantiles(values, n=10, method="inclusive") if len(values) > 1 else values * 9
    return statistics.median(values), deciles[0], deciles[-1]


def ms(value):
    return "%8.1f" % (value * 1000.0)


def main():
    parser = argparse.ArgumentParser(description="vexa_cloud launch benchmark")
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--static-build", help="a build directory configured with -DVEXA_STATIC=ON")
    parser.add_argument("--baseline-build",
                        help="another build directory whose test program is timed alike, as the baseline")
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    builds = [("dynamic", build)]
    if args.baseline_build:
        builds.insert(0, ("baseline", os.path.abspath(args.baseline_build)))
    if args.static_build:
        builds.append(("static", os.path.abspath(args.static_build)))
    strace = shutil.which("strace")
    silent_rounds = max(3, args.rounds // 3)

    work = tempfile.mkdtemp(prefix="vexa-bench-")
    account = "bench-%d" % os.getpid()
    sandbox = sandbox_module.Sandbox(os.path.join(work, "sandbox"), build, account, relays=4)
    sandbox.start()
    silent = None
    try:
        silent = SilentNode()
        results = measure(args, builds, sandbox, account, work, strace, silent.port, silent_rounds)
    finally:
        if silent:
            silent.close()
        sandbox.stop()
    report(args, builds, sandbox, results, strace, silent_rounds)
    shutil.rmtree(work, ignore_errors=True)
    return 1 if results["failures"] else 0


def measure(args, builds, sandbox, account, work, strace, silent_port, silent_rounds):
    relay_ports = sandbox.relay_ports()
    one_node = sandbox.scenario()
    one_node["nodes"] = one_node["nodes"][:1]
    four_nodes = sandbox.scenario()
    scenarios = [("1 node", one_node), ("4 nodes", four_nodes)]
    # Node 3 of four is replaced by one that never answers; node 0 still
    # wins, so the launch logs in as the others do.
    one_silent = sandbox.scenario()
    one_silent["nodes"][3]["port"] = silent_port
    scenarios.append(("4 nodes, 1 silent", one_silent))
    env = sandbox.env()
    stub_bin = os.path.join(work, "stub-bin")
    os.mkdir(stub_bin)
    os.symlink("/bin/true", os.path.join(stub_bin, "ssh"))
    destination = "%s@%s" % (account, sandbox_module.CENTER)
    launches = {kind: [os.path.join(directory, "vexa_cloud_test"), "ssh", "-i", sandbox.key, destination, "true"]
                for kind, directory in builds}
    direct = ["/usr/bin/ssh"] + COMMON_SSH_OPTIONS + [
        "%s@127.0.0.1" % account, "-p", str(sandbox.ports["sshd"]), "-i", sandbox.key, "true"]

    timings = {"direct ssh": []}
    traced = {}
    rss = {"direct ssh": []}
    for kind, _ in builds:
        for label, _ in scenarios:
            timings["%s, %s" % (kind, label)] = []
        for label in ("1 node", "4 nodes"):
            traced["%s, %s" % (kind, label)] = []
            rss["%s, %s" % (kind, label)] = []
        rss["%s launcher alone (ssh is /bin/true), 4 nodes" % kind] = []
    failures = []

    def vexa(label, scenario, command, run_env=None):
        sandbox.set_scenario(scenario)
        elapsed, status = run_timed(command, run_env or env, cwd=work)
        if status != 0:
            failures.append("%s: status %d" % (label, status))
        return elapsed

    # One warm-up of each, so that caches are alike for all.
    run_timed(direct, env)
    for kind, _ in builds:
        vexa("warm-up " + kind, one_node, launches[kind])
    for round_number in range(args.rounds):
        timings["direct ssh"].append(run_timed(direct, env)[0])
        for kind, _ in builds:
            for label, scenario in scenarios:
                if label.endswith("silent") and round_number >= silent_rounds:
                    continue
                key = "%s, %s" % (kind, label)
                timings[key].append(vexa(key, scenario, launches[kind]))
            if strace:
                for label, scenario in scenarios[:2]:
                    key = "%s, %s" % (kind, label)
                    trace_file = os.path.join(work, "trace-%s-%s-%d" % (kind, label[0], round_number))
                    command = traced(strace, trace_file, launches[kind])
                    vexa("traced " + key, scenario, command)
                    traced[key].append(Trace(trace_file, sandbox.services.access_port,
                                             sandbox.services.knop_port, relay_ports).phases())

    if become_subreaper():
        for _ in range(5):
            runs = [("direct ssh", None, direct, env)]
            for kind, _ in builds:
                runs += [("%s, 1 node" % kind, one_node, launches[kind], env),
                         ("%s, 4 nodes" % kind, four_nodes, launches[kind], env),
                         ("%s launcher alone (ssh is /bin/true), 4 nodes" % kind, four_nodes,
                          launches[kind], sandbox.env(path=stub_bin))]
            for label, scenario, command, run_env in runs:
                if scenario:
                    sandbox.set_scenario(scenario)
                peak, status = peak_rss(command, run_env, cwd=work)
                if status != 0:
                    failures.append("%s (memory): status %d" % (label, status))
                rss[label].append(peak)

    # Eight launches at once, each timed from its own start to its end.
    # Direct ssh alike, for what eight logins at once cost the sshd and ssh.
    crowds = [("direct ssh", direct)] + [(kind, launches[kind]) for kind, _ in builds]
    together = {kind: [] for kind, _ in crowds}
    slowest = {kind: [] for kind, _ in crowds}
    sandbox.set_scenario(one_node)
    for _ in range(max(3, args.rounds // 3)):
        for kind, command in crowds:
            ends = crowd(command, env, work, 8)
            if any(status != 0 for _, status in ends):
                failures.append("%s, 8 at once: status %s" % (kind, [status for _, status in ends]))
            together[kind] += [elapsed for elapsed, _ in ends]
            slowest[kind].append(max(elapsed for elapsed, _ in ends))

    startup = {"ssh -V": []}
    for kind, _ in builds:
        startup["%s vexa_cloud --version" % kind] = []
        startup["%s vexa_cloud ssh (parse error)" % kind] = []
    for _ in range(args.rounds * 2):
        startup["ssh -V"].append(run_timed(["/usr/bin/ssh", "-V"], os.environ)[0])
        for kind, directory in builds:
            shipped = os.path.join(directory, "vexa_cloud")
            startup["%s vexa_cloud --version" % kind].append(run_timed([shipped, "--version"], os.environ)[0])
            startup["%s vexa_cloud ssh (parse error)" % kind].append(run_timed([shipped, "ssh"], os.environ)[0])
    return {"timings": timings, "traced": traced, "rss": rss, "startup": startup, "failures": failures,
            "scenarios": [label for label, _ in scenarios], "together": together, "slowest": slowest}


def crowd(command, env, cwd, count):
    """(wall seconds, exit status) of each of `count` runs started at once."""
    starts = []
    processes = []
    try:
        for _ in range(count):
            starts.append(time.perf_counter())
            processes.append(subprocess.Popen(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        pending = dict(enumerate(processes))
        ends = [None] * count
        while pending:
            for index, process in list(pending.items()):
                if process.poll() is not None:
                    ends[index] = (time.perf_counter() - starts[index], process.returncode)
                    del pending[index]
            time.sleep(0.001)
        return ends
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


def report(args, builds, sandbox, results, strace, silent_rounds):
    timings, traced, rss, startup = results["timings"], results["traced"], results["rss"], results["startup"]
    print("vexa_cloud launch benchmark: %d alternating rounds (%d with the silent node), sandbox sshd "
          "127.0.0.1:%d, builds %s" % (args.rounds, silent_rounds, sandbox.ports["sshd"],
                                      ", ".join("%s %s" % pair for pair in builds)))
    if results["failures"]:
        print("runs that failed: " + "; ".join(sorted(set(results["failures"]))))
    print()
    print("%-44s %8s %8s %8s %8s" % ("start to tool's end (ms)", "median", "p10", "p90", "ratio"))
    base = statistics.median(timings["direct ssh"])
    for label, values in timings.items():
        if not values:
            continue
        median, low, high = summary(values)
        print("%-44s %s %s %s %8.2f" % (label, ms(median), ms(low), ms(high), median / base))

    if strace:
        columns = list(traced)
        print()
        print("phase (medians of %d traced launches each, ms)" % args.rounds)
        print("%-40s%s" % ("", "".join("%18s" % label for label in columns)))
        for name, _first, _last in Trace.PHASES:
            cells = []
            for label in columns:
                values = [phases[name] for phases in traced[label] if name in phases]
                cells.append("%18.1f" % (statistics.median(values) * 1000.0) if values else "%18s" % "-")
            print("%-40s%s" % (name, "".join(cells)))
        totals = {label: statistics.median([p["launcher total (exec to ssh's exec)"] for p in traced[label]
                                            if "launcher total (exec to ssh's exec)" in p] or [0])
                  for label in columns}
        for kind, _ in builds:
            one, four = totals.get("%s, 1 node" % kind), totals.get("%s, 4 nodes" % kind)
            if one and four:
                print("%s: launcher's own time, 4 nodes / 1 node: %.2f" % (kind, four / one))
    else:
        print("\n(strace is not installed: no phase split)")

    print()
    print("%-44s %8s %8s" % ("whole login (launcher + ssh running true)", "median", "ratio"))
    print("%-44s %s %8.2f" % ("direct ssh to the tunnel", ms(base), 1.0))
    for kind, _ in builds:
        values = timings.get("%s, 1 node" % kind)
        if values:
            print("%-44s %s %8.2f" % ("%s, 1 node" % kind, ms(statistics.median(values)),
                                      statistics.median(values) / base))

    print()
    print("%-44s %8s %8s %8s" % ("eight 1-node launches at once (ms)", "median", "slowest", "ratio"))
    for kind in results["together"]:
        alone = statistics.median(timings["direct ssh" if kind == "direct ssh" else "%s, 1 node" % kind])
        print("%-44s %s %s %8s" % ("%s, one launch alone" % kind, ms(alone), ms(alone), ""))
        together, slowest = results["together"][kind], results["slowest"][kind]
        print("%-44s %s %s %8.2f" % ("%s, 8 at once (slowest: median of rounds)" % kind,
                                     ms(statistics.median(together)), ms(statistics.median(slowest)),
                                     statistics.median(slowest) / alone))

    print()
    print("%-44s %8s %8s %8s %8s" % ("start-up (ms)", "median", "p10", "p90", "ratio"))
    ssh_v = statistics.median(startup["ssh -V"])
    for label, values in startup.items():
        median, low, high = summary(values)
        print("%-44s %s %s %s %8.2f" % (label, ms(median), ms(low), ms(high), median / ssh_v))

    print()
    if rss["direct ssh"]:
        print("%-52s %10s %8s" % ("peak resident memory (KiB, median of 5)", "", "ratio"))
        ssh_rss = statistics.median(rss["direct ssh"])
        for label, values in rss.items():
            print("%-52s %10d %8.2f" % (label, statistics.median(values), statistics.median(values) / ssh_rss))
    else:
        print("(no child subreaper on this system: no memory figures)")


if __name__ == "__main__":
    sys.exit(main())
