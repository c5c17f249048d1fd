#!/usr/bin/env python3
"""Round-trip benchmark: the launch over an emulated long, lossy link.

    /usr/bin/python3 bench/far_bench.py [--build DIR] [--rtts 0,25,100,250] [--rounds N]
                                        [--loss PERCENT] [--loss-rtt MS] [--loss-rounds N]
                                        [--copy-mib N] [--copy-rtt MS] [--copy-rounds N]

Runs as root. Starts the delay link (bench/far_link: two network
namespaces of its own joined by vexa_far_link) and, in the far namespace, a
sandbox (sandbox/sandbox.py: the access service, the knop endpoint, one
relay node and an sshd, all on the far side's 127.0.0.1); the launcher,
ssh and scp run in the near namespace, for which 127.0.0.0/8 lies across the
link. Then, at every round trip of --rtts and in alternating order, times

  - `ssh ACCOUNT@127.0.0.1 -p PORT true` straight to the tunnel's sshd, with
    the options the launcher gives ssh (the baseline of a login);
  - `vexa_cloud ssh ACCOUNT@CENTER true` whole, start to end;
  - the same under `strace` (only execve, connect, sendto and clone stop it)
    with the link's packet log on: the launcher's own time, exec to ssh's
    exec, its phases (bench/launch_bench.py's Trace), and the round trips on
    its critical path, walked back through the packet log from ssh's exec;
  - `ssh CENTER true` through the generated configuration (`vexa_cloud
    config`): a first connection, which also sets up the shared login, and a
    second one that rides on it; then the same pair for a direct ssh with a
    shared login of its own (ControlMaster, ControlPersist).

From the medians it fits each figure as a + b x RTT (least squares). Then,
at --loss-rtt, launches with --loss percent of the packets dropped in each
direction against lossless ones, alternating, and at --copy-rtt a copy of
--copy-mib MiB through the proxy (`scp CENTER-files:`) against a direct scp
over the same link.

Prints tables of medians and same-run ratios, and the goals beside them. Not
a test: nothing is asserted; the status is 1 when a run failed or a table has
no figures, 77 (with the reason) where namespaces or TUN devices are not to
be had.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "sandbox"))
sys.path.insert(0, os.path.join(HERE, "far_link"))

import sandbox as sandbox_module  # noqa: E402
from far_link import FarLink, FarLinkUnavailable, unavailable_reason  # noqa: E402
from launch_bench import COMMON_SSH_OPTIONS, Trace, summary, traced  # noqa: E402
from proxy_bench import MIB, NO_SHARING  # noqa: E402

SKIP = 77
# The goals the figures are held against.
GOAL_B = 6.5                  # round trips in the launcher's own time
GOAL_LOGIN_RTTS, GOAL_LOGIN_MS = 6.5, 60.0  # a login's extra over a direct ssh
GOAL_SHARED = 1.1             # shared second connection against direct ssh's
GOAL_LOSS = 1.3               # median launch with loss against without
GOAL_COPY = 0.9               # copy rate through the proxy against direct scp
# A launch that took this much longer than the lossless median waited out a
# retransmission timer of the kernel's (1 s for a SYN) or more.
STALL_SECONDS = 0.9


def interrupt(signum, _frame):
    raise KeyboardInterrupt("signal %d" % signum)


class Runner:
    """Runs commands in the near namespace and keeps the failures."""

    def __init__(self, link, env, cwd):
        self.link = link
        self.env = env
        self.cwd = cwd
        self.failures = []

    def run(self, label, command, env=None):
        """Wall seconds of one run (output discarded), or None when it failed."""
        start = time.perf_counter()
        done = subprocess.run(command, env=env or self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              preexec_fn=self.link.joiner("near"))
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            self.failures.append("%s: status %d: %s" % (
                label, done.returncode, done.stderr.decode(errors="replace").strip()[-200:]))
            return None
        return elapsed

    def quiet(self, command):
        subprocess.run(command, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, preexec_fn=self.link.joiner("near"))


# ------------------------------------------------------------------ packet log


class Packet:
    __slots__ = ("stamp", "outbound", "near_port", "far_port", "flags", "payload", "lost")

    def __init__(self, stamp, outbound, near_port, far_port, flags, payload, lost):
        self.stamp, self.outbound, self.near_port, self.far_port = stamp, outbound, near_port, far_port
        self.flags, self.payload, self.lost = flags, payload, lost

    @property
    def meaningful(self):
        """A packet that something waits for: a SYN or data (not a bare ACK or FIN)."""
        return not self.lost and ("S" in self.flags or self.payload > 0)


def read_packet_log(path):
    """The TCP packets of a link's packet log (far_link.cpp's format)."""
    packets = []
    try:
        source = open(path, encoding="utf-8")
    except OSError:
        return packets
    with source:
        for line in source:
            words = line.split()
            if len(words) < 6 or ":" not in words[2] or ":" not in words[3]:
                continue
            outbound = words[1] == ">"
            source_port = int(words[2].rsplit(":", 1)[1])
            destination_port = int(words[3].rsplit(":", 1)[1])
            near, far = (source_port, destination_port) if outbound else (destination_port, source_port)
            packets.append(Packet(float(words[0]), outbound, near, far, words[4], int(words[5]),
                                  len(words) > 6 and words[6] == "lost"))
    return packets


def critical_path(packets, start, end, one_way, services):
    """The round trips on the near side's critical path from `start` to `end`.

    Walks back from `end`: the last answer (SYN or data from the far side)
    that reached the near side before it, then the near side's last SYN or
    data on that connection that the answer can have been for (sent at least
    a round trip earlier), then the last answer before that send, and so on.
    Where answers arrive together (a probe's connect and the knop
    connection's handshake, which runs beside the probe), one from the
    service of the send being explained is taken. Returns [(label, sent,
    answered)], oldest first."""
    arrivals = [(packet.stamp + one_way, packet) for packet in packets
                if not packet.outbound and packet.meaningful]
    sends = [packet for packet in packets if packet.outbound and packet.meaningful]
    # The kind of each send: the connect, the connection's first data (a TLS
    # handshake on the services), or a later request: on the access service
    # the route query and then the tunnel query, on the knop endpoint the
    # ticket (the TLS handshake's last flight aside, which waits for nothing).
    requests = {"access": ["route query", "tunnel query"], "knop": ["ticket"]}
    kinds = {}
    seen = set()
    for packet in sends:
        key = (packet.near_port, packet.far_port)
        service = services.get(packet.far_port, "")
        if "S" in packet.flags:
            kinds[id(packet)] = "connect"
        elif key not in seen:
            seen.add(key)
            kinds[id(packet)] = "TLS handshake" if service in requests else "first data"
        else:
            kinds[id(packet)] = "request"
    # Requests are named by the order of the sends that turn out to be on the path.
    named = {service: list(names) for service, names in requests.items()}
    close = max(0.002, min(0.005, one_way * 0.4))
    hops = []
    cursor, service = end, None
    while True:
        before = [(at, packet) for at, packet in arrivals if start <= at <= cursor]
        if not before:
            break
        latest = max(at for at, _ in before)
        together = [(at, packet) for at, packet in before if at >= latest - close]
        chosen = next(((at, packet) for at, packet in sorted(together, key=lambda item: -item[0])
                       if packet.far_port == service), None)
        if chosen is None:
            chosen = max(together, key=lambda item: item[0])
        answered, answer = chosen
        key = (answer.near_port, answer.far_port)
        causes = [packet for packet in sends if (packet.near_port, packet.far_port) == key
                  and start <= packet.stamp < cursor and packet.stamp <= answered - 2 * one_way + 0.001]
        if not causes:
            break
        cause = causes[-1]
        hops.append(("%s %s" % (services.get(answer.far_port, "port %d" % answer.far_port),
                                kinds[id(cause)]), cause.stamp, answered))
        cursor, service = cause.stamp, cause.far_port
    hops.reverse()
    out = []
    for label, sent, answered in hops:
        service, _, kind = label.partition(" ")
        if kind == "request" and named.get(service):
            label = "%s %s" % (service, named[service].pop(0))
        out.append((label, sent, answered))
    return out


def path_text(hops):
    """"access connect, relay connect x5, ..." with repeats folded."""
    words = []
    for label, _sent, _answered in hops:
        if words and words[-1][0] == label:
            words[-1][1] += 1
        else:
            words.append([label, 1])
    return ", ".join(label if count == 1 else "%s x%d" % (label, count) for label, count in words)


# ------------------------------------------------------------------ measuring


class Bench:
    def __init__(self, args, link, sandbox, work):
        self.args = args
        self.link = link
        self.sandbox = sandbox
        self.work = work
        self.account = sandbox.account
        # Each measured connection makes its own launch: a transfer alias
        # starts no shared login ahead of it.
        self.env = dict(sandbox.env(), VEXA_CLOUD_NO_AHEAD="1")
        self.runner = Runner(link, self.env, work)
        self.strace = shutil.which("strace")
        key, sshd = sandbox.key, sandbox.ports["sshd"]
        self.launch = [sandbox.program, "ssh", "-i", key,
                       "%s@%s" % (self.account, sandbox_module.CENTER), "true"]
        direct = ["/usr/bin/ssh"] + COMMON_SSH_OPTIONS + ["-p", str(sshd), "-i", key]
        self.direct = direct + ["%s@127.0.0.1" % self.account, "true"]
        control = os.path.join(work, "direct-%C")
        sharing = ["-o", "ControlMaster=auto", "-o", "ControlPath=" + control, "-o", "ControlPersist=60"]
        self.direct_shared = direct + sharing + ["%s@127.0.0.1" % self.account, "true"]
        self.direct_exit = direct + ["-o", "ControlPath=" + control, "-O", "exit",
                                     "%s@127.0.0.1" % self.account]
        self.center = sandbox_module.CENTER
        services = sandbox.services
        self.services = {services.access_port: "access", services.knop_port: "knop",
                         sshd: "sshd", sandbox.ports["sshd_alt"]: "sshd"}
        for port in sandbox.relay_ports():
            self.services[port] = "relay"
        self.traces = 0

    def close_shared(self):
        """Ends the shared logins, if any run."""
        for alias in (self.center, self.center + "-files"):
            self.runner.quiet(["ssh", "-O", "exit", alias])
        self.runner.quiet(self.direct_exit)

    def traced_launch(self, label, packet_log=False):
        """(own seconds, whole seconds, phases, hops) of one traced launch, or None."""
        self.traces += 1
        trace_file = os.path.join(self.work, "trace-%d" % self.traces)
        log_file = os.path.join(self.work, "packets-%d" % self.traces)
        if packet_log:
            self.link.log(log_file)
        try:
            elapsed = self.runner.run(label, traced(self.strace, trace_file, self.launch))
        finally:
            if packet_log:
                self.link.log(None)
        if elapsed is None:
            return None
        trace = Trace(trace_file, self.sandbox.services.access_port, self.sandbox.services.knop_port,
                      self.sandbox.relay_ports())
        events = trace.events
        if "exec" not in events or "tool" not in events:
            self.runner.failures.append("%s: no exec of ssh in the trace" % label)
            return None
        hops = []
        if packet_log:
            hops = critical_path(read_packet_log(log_file), events["exec"], events["tool"],
                                 self.link.rtt_ms / 2000.0, self.services)
        for path in (trace_file, log_file):
            if os.path.exists(path):
                os.unlink(path)
        return (events["tool"] - events["exec"], events.get("end", events["tool"]) - events["exec"],
                trace.phases(), hops)

    def logins(self, rtt):
        """The login figures at one round trip."""
        self.link.set(rtt=rtt, loss=0)
        run = self.runner.run
        rows = {name: [] for name in ROWS}
        phases, paths = [], []
        # One of each first, so that every cache is as warm for all.
        run("warm-up direct", self.direct)
        run("warm-up launch", self.launch)
        for round_number in range(self.args.rounds):
            rows["direct"].append(run("direct ssh", self.direct))
            rows["launch"].append(run("vexa_cloud ssh", self.launch))
            if self.strace:
                traced_run = self.traced_launch("traced vexa_cloud ssh", packet_log=rtt > 0)
                if traced_run:
                    own, _whole, split, hops = traced_run
                    rows["own"].append(own)
                    phases.append(split)
                    paths.append((own, hops))
            rows["config first"].append(run("ssh CENTER, first", ["ssh", self.center, "true"]))
            rows["config shared"].append(run("ssh CENTER, shared", ["ssh", self.center, "true"]))
            rows["direct first"].append(run("direct ssh, first", self.direct_shared))
            rows["direct shared"].append(run("direct ssh, shared", self.direct_shared))
            self.close_shared()
            print("  rtt %g ms, round %d of %d done" % (rtt, round_number + 1, self.args.rounds),
                  file=sys.stderr)
        return {"rows": {name: [value for value in values if value is not None]
                         for name, values in rows.items()},
                "phases": phases, "paths": paths}

    def loss(self):
        """Traced launches with and without loss, alternating, at --loss-rtt."""
        out = {"lossless": [], "lossy": [], "lossless whole": [], "lossy whole": [], "failed": 0}
        # A launch that loss makes fail is a figure of this table, not a
        # failure of the bench.
        failures = self.runner.failures
        self.runner.failures = []
        for _ in range(self.args.loss_rounds):
            for name, percent in (("lossless", 0), ("lossy", self.args.loss)):
                self.link.set(rtt=self.args.loss_rtt, loss=percent)
                result = self.traced_launch("%s launch" % name)
                if result is None:
                    if percent:
                        out["failed"] += 1
                    continue
                out[name].append(result[0])
                out[name + " whole"].append(result[1])
        self.link.set(loss=0)
        out["failures"] = self.runner.failures
        self.runner.failures = failures + [failure for failure in out["failures"]
                                           if failure.startswith("lossless")]
        return out

    def copy(self):
        """A copy through the proxy against direct scp, alternating, at --copy-rtt."""
        self.link.set(rtt=self.args.copy_rtt, loss=0)
        source = os.path.join(self.work, "copy.bin")
        with open(source, "wb") as out:
            block = os.urandom(MIB)
            for _ in range(self.args.copy_mib):
                out.write(block)
        target = os.path.join(self.sandbox.remote, "copy.bin")
        options = COMMON_SSH_OPTIONS + ["-i", self.sandbox.key]
        direct = (["scp"] + options + ["-P", str(self.sandbox.ports["sshd"]), source,
                                       "%s@127.0.0.1:%s" % (self.account, target)])
        proxied = ["scp"] + NO_SHARING + [source, "%s-files:%s" % (self.center, target)]
        copies = {"direct scp": [], "scp through the proxy": []}
        for _ in range(self.args.copy_rounds):
            for name, command in (("direct scp", direct), ("scp through the proxy", proxied)):
                elapsed = self.runner.run(name, command)
                if elapsed is not None:
                    if os.path.getsize(target) != self.args.copy_mib * MIB:
                        self.runner.failures.append("%s: the copy is short" % name)
                    else:
                        copies[name].append(elapsed)
                if os.path.exists(target):
                    os.unlink(target)
        os.unlink(source)
        return copies


ROWS = {
    "direct": "direct ssh to the tunnel",
    "launch": "vexa_cloud ssh CENTER true",
    "own": "  launcher's own time (exec to ssh)",
    "config first": "ssh CENTER true (config), first",
    "config shared": "ssh CENTER true (config), shared",
    "direct first": "direct ssh, first (shared login)",
    "direct shared": "direct ssh, shared",
}


# ------------------------------------------------------------------ report


def fit(points):
    """(a, b) of the least-squares line through (x, y) points; None for fewer than two x."""
    xs = [x for x, _ in points]
    if len(set(xs)) < 2:
        return None
    mean_x, mean_y = statistics.mean(xs), statistics.mean(y for _, y in points)
    b = sum((x - mean_x) * (y - mean_y) for x, y in points) / sum((x - mean_x) ** 2 for x in xs)
    return mean_y - b * mean_x, b


def median_ms(values):
    return statistics.median(values) * 1000.0 if values else None


def cell(value, width=9, digits=1):
    return ("%*.*f" % (width, digits, value)) if value is not None else "%*s" % (width, "-")


def verdict(met):
    return "met" if met else "NOT met"


def report(args, results, loss, copies, failures, strace):
    rtts = [rtt for rtt in args.rtts if rtt in results]
    complete = True
    print("vexa_cloud round-trip benchmark: %d rounds at each round trip, over the delay link "
          "(bench/far_link), one relay node" % args.rounds)
    if failures:
        print("runs that failed (%d): %s" % (len(failures), "; ".join(sorted(set(failures))[:8])))
    print()
    print("medians (ms)%29s" % "" + "".join("%10s" % ("rtt %g" % rtt) for rtt in rtts) +
          "%10s%8s" % ("a (ms)", "b"))
    fits = {}
    for name, label in ROWS.items():
        medians = [median_ms(results[rtt]["rows"][name]) for rtt in rtts]
        line = "%-41s" % label + "".join(cell(value, 10) for value in medians)
        points = [(rtt, value) for rtt, value in zip(rtts, medians) if value is not None]
        fitted = fit(points)
        if fitted:
            fits[name] = fitted
            line += "%10.1f%8.2f" % fitted
        print(line)
        if name != "own" or strace:
            complete = complete and all(value is not None for value in medians)
    print()
    print("login through the launcher minus direct ssh (ms)" +
          "".join(cell(value, 10) for value in (
              (median_ms(results[rtt]["rows"]["launch"]) or 0) -
              (median_ms(results[rtt]["rows"]["direct"]) or 0) for rtt in rtts)))
    print("shared second connection, config / direct       " +
          "".join(cell(ratio(results[rtt]["rows"]["config shared"],
                             results[rtt]["rows"]["direct shared"]), 10, 2) for rtt in rtts))

    if strace:
        print()
        print("phases of the traced launches (medians, ms)" + "".join("%10s" % ("rtt %g" % rtt) for rtt in rtts))
        for name, _first, _last in Trace.PHASES[:6]:
            values = []
            for rtt in rtts:
                found = [phases[name] for phases in results[rtt]["phases"] if name in phases]
                values.append(statistics.median(found) * 1000.0 if found else None)
            print("%-43s" % name + "".join(cell(value, 10) for value in values))
        print()
        print("round trips on the launcher's critical path (packet log, walked back from ssh's exec;")
        print("the run of median own time at each round trip):")
        for rtt in rtts:
            paths = sorted(results[rtt]["paths"], key=lambda item: item[0])
            if not paths or rtt == 0:
                continue
            own, hops = paths[len(paths) // 2]
            counts = sorted(len(path) for _, path in paths)
            waited = sum(answered - sent for _, sent, answered in hops)
            print("  rtt %g ms: %d round trips (runs: %s), %.0f ms of %.0f waiting on them: %s" % (
                rtt, len(hops), "/".join(str(count) for count in counts), waited * 1000.0,
                own * 1000.0, path_text(hops)))

    print()
    print("goals")
    if "own" in fits:
        print("  b of the launcher's own time: %.2f round trips (goal <= %.1f): %s" % (
            fits["own"][1], GOAL_B, verdict(fits["own"][1] <= GOAL_B)))
    for rtt in rtts:
        launch, direct = (median_ms(results[rtt]["rows"][name]) for name in ("launch", "direct"))
        if launch is not None and direct is not None:
            bound = direct + GOAL_LOGIN_RTTS * rtt + GOAL_LOGIN_MS
            print("  rtt %g: login %.0f ms, direct ssh + %.1f RTT + %.0f ms = %.0f ms: %s" % (
                rtt, launch, GOAL_LOGIN_RTTS, GOAL_LOGIN_MS, bound, verdict(launch <= bound)))
    for rtt in rtts:
        shared = ratio(results[rtt]["rows"]["config shared"], results[rtt]["rows"]["direct shared"])
        if shared is not None:
            print("  rtt %g: shared second connection %.2f x direct's (goal <= %.1f): %s" % (
                rtt, shared, GOAL_SHARED, verdict(shared <= GOAL_SHARED)))

    if loss is not None:
        print()
        print("%g %% loss in each direction at rtt %g ms (%d alternating rounds, traced launches)" % (
            args.loss, args.loss_rtt, args.loss_rounds))
        print("%-41s %9s %9s %9s %9s" % ("launch (ms)", "median", "p10", "p90", "max"))
        for name in ("lossless", "lossy", "lossless whole", "lossy whole"):
            if loss[name]:
                median, low, high = summary(loss[name])
                print("%-41s %s %s %s %s" % (
                    {"lossless": "launcher's own time, no loss", "lossy": "launcher's own time, loss",
                     "lossless whole": "whole login, no loss", "lossy whole": "whole login, loss"}[name],
                    cell(median * 1e3), cell(low * 1e3), cell(high * 1e3), cell(max(loss[name]) * 1e3)))
            else:
                complete = False
        if loss["lossless"] and loss["lossy"]:
            base = statistics.median(loss["lossless"])
            slow = [value for value in loss["lossy"] if value > base + STALL_SECONDS]
            hiccups = [value for value in loss["lossy"] if base + 0.4 < value <= base + STALL_SECONDS]
            quotient = statistics.median(loss["lossy"]) / base
            print("  median with loss %.2f x without (goal <= %.1f): %s; %d of %d stalled (over "
                  "%.1f s more than the lossless median) and %d failed, %d waited 0.4 s to %.1f s more" % (
                      quotient, GOAL_LOSS, verdict(quotient <= GOAL_LOSS), len(slow),
                      len(loss["lossy"]) + loss["failed"], STALL_SECONDS, loss["failed"], len(hiccups),
                      STALL_SECONDS))

    if copies is not None:
        print()
        print("copy of %d MiB at rtt %g ms (%d alternating rounds)" % (args.copy_mib, args.copy_rtt,
                                                                       args.copy_rounds))
        print("%-41s %9s %9s %9s" % ("", "s", "MiB/s", "ratio"))
        direct = copies["direct scp"]
        base = args.copy_mib / statistics.median(direct) if direct else None
        for name, values in copies.items():
            if not values:
                complete = False
                continue
            rate = args.copy_mib / statistics.median(values)
            print("%-41s %s %s %s" % (name, cell(statistics.median(values)), cell(rate),
                                      cell(rate / base if base else None, 9, 2)))
        if base and copies["scp through the proxy"]:
            quotient = args.copy_mib / statistics.median(copies["scp through the proxy"]) / base
            print("  through the proxy %.2f x direct scp's rate (goal >= %.1f): %s" % (
                quotient, GOAL_COPY, verdict(quotient >= GOAL_COPY)))
    return complete


def ratio(values, base):
    if not values or not base:
        return None
    return statistics.median(values) / statistics.median(base)


# ------------------------------------------------------------------ main


def main():
    parser = argparse.ArgumentParser(description="vexa_cloud round-trip benchmark")
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--rtts", default="0,25,100,250", help="round trips in ms (default %(default)s)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--loss", type=float, default=1.0, help="percent lost in each direction")
    parser.add_argument("--loss-rtt", type=float, default=100.0)
    parser.add_argument("--loss-rounds", type=int, default=20, help="0: no loss runs")
    parser.add_argument("--copy-mib", type=int, default=256, help="0: no copy")
    parser.add_argument("--copy-rtt", type=float, default=100.0)
    parser.add_argument("--copy-rounds", type=int, default=2)
    args = parser.parse_args()
    args.rtts = [float(rtt) for rtt in args.rtts.split(",")]
    build = os.path.abspath(args.build)

    reason = unavailable_reason(build)
    if reason:
        print("far_bench: skipped: " + reason)
        return SKIP
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)

    work = tempfile.mkdtemp(prefix="vexa-far-")
    account = "far-%d" % os.getpid()
    link = FarLink(build)
    bench = None
    sandbox = None
    try:
        try:
            link.start()
        except FarLinkUnavailable as failure:
            print("far_bench: skipped: %s" % failure)
            return SKIP
        # This process, and so the sandbox's services and sshd, on the far side.
        link.enter("far")
        sandbox = sandbox_module.Sandbox(os.path.join(work, "sandbox"), build, account)
        try:
            sandbox.start()
        except sandbox_module.SandboxError as failure:
            print("far_bench: skipped: no sandbox: %s" % failure)
            return SKIP
        configured = sandbox.run(["config", "--install", "-l", account, "-i", sandbox.key])
        if configured.returncode != 0:
            raise SystemExit("vexa_cloud config failed: " + configured.stderr)
        bench = Bench(args, link, sandbox, work)
        results = {}
        for rtt in args.rtts:
            results[rtt] = bench.logins(rtt)
        loss = bench.loss() if args.loss_rounds > 0 and bench.strace else None
        copies = bench.copy() if args.copy_mib > 0 and args.copy_rounds > 0 else None
    finally:
        if bench:
            bench.close_shared()
        if sandbox:
            sandbox.stop()
        link.stop()
        shutil.rmtree(work, ignore_errors=True)
    complete = report(args, results, loss, copies, bench.runner.failures, bench.strace)
    if not complete:
        print("\nsome figures are missing")
    return 1 if bench.runner.failures or not complete else 0


if __name__ == "__main__":
    sys.exit(main())
