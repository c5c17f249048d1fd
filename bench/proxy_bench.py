#!/usr/bin/env python3
"""Proxy benchmark: the user's own ssh through `vexa_cloud proxy` against the
same ssh straight to the tunnel.

    /usr/bin/python3 bench/proxy_bench.py [--build DIR] [--rounds N] [--copy-mib N] [--copy-rounds N]

Brings up a loopback sandbox (sandbox/sandbox.py) with one relay node,
writes the generated configuration into its home (`vexa_cloud config
--install`) and, in one invocation and in alternating order, times

  - `ssh ACCOUNT@127.0.0.1 -p PORT true` straight to the sandbox's sshd (the
    tunnel's address), the baseline of a login;
  - `ssh CENTER true` through the proxy, each a first connection (sharing
    off: route query, probe, tunnel query, knop ticket, login);
  - `ssh CENTER true` through the shared login of an earlier one (the
    goal: at most 0.1 of a direct login);
  - `ssh CENTER-files true` through the transfer alias's shared login, whose
    reading of the configuration first runs `vexa_cloud open --ahead` (the
    price of that check over the line above);

then copies a file of --copy-mib MiB (1 GiB by default) by scp straight to
the tunnel, through the proxy, and through the proxy with --fd-pass, in
alternating order, and reads the proxy's peak resident memory (VmHWM) while
it relays a copy (the goal: a copy through the proxy at least 0.9 of the
direct one's rate).

Prints medians (and 10th/90th percentiles) and ratios against the baseline
of the same run. Not a test: nothing is asserted.
"""

import argparse
import os
import shutil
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
from launch_bench import summary  # noqa: E402

MIB = 1 << 20
NO_SHARING = ["-o", "ControlMaster=no", "-o", "ControlPath=none"]


def run_timed(command, env, failures, label):
    start = time.perf_counter()
    done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        failures.append("%s: %s" % (label, done.stderr.decode(errors="replace").strip()[-200:]))
    return elapsed


class PeakMemory:
    """The largest VmHWM of any proxy process of `account` seen while it runs."""

    def __init__(self, account):
        self.account = account
        self.peak_kib = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def watch(self):
        while not self.stop.is_set():
            for pid in sandbox_module.proxy_processes(self.account):
                try:
                    with open("/proc/%d/status" % pid, encoding="utf-8") as status:
                        for line in status:
                            if line.startswith("VmHWM:"):
                                self.peak_kib = max(self.peak_kib, int(line.split()[1]))
                except (OSError, ValueError):
                    continue
            self.stop.wait(0.05)


def main():
    parser = argparse.ArgumentParser(description="vexa_cloud proxy benchmark")
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--copy-mib", type=int, default=1024)
    parser.add_argument("--copy-rounds", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="vexa-pb-")
    account = "pb-%d" % os.getpid()
    sandbox = sandbox_module.Sandbox(os.path.join(work, "s"), os.path.abspath(args.build), account)
    sandbox.start()
    env = sandbox.env()
    try:
        results = measure(args, sandbox, account, env, work)
    finally:
        for alias in (sandbox_module.CENTER, sandbox_module.CENTER + "-files"):
            subprocess.run(["ssh", "-O", "exit", alias], env=dict(env, VEXA_CLOUD_NO_AHEAD="1"),
                           capture_output=True)
        sandbox.stop()
        shutil.rmtree(work, ignore_errors=True)
    report(args, sandbox, results)
    return 1 if results["failures"] else 0


def measure(args, sandbox, account, env, work):
    center = sandbox_module.CENTER
    failures = []
    configured = sandbox.run(["config", "--install", "-l", account, "-i", sandbox.key])
    if configured.returncode != 0:
        raise SystemExit("vexa_cloud config failed: " + configured.stderr)
    direct = ["ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
              "-o", "IdentitiesOnly=yes", "-i", sandbox.key, "-p", str(sandbox.ports["sshd"]),
              "%s@127.0.0.1" % account]

    transfer = center + "-files"
    logins = {"direct ssh to the tunnel": [], "first connection through the proxy": [],
              "second connection, shared login": [],
              "second connection, transfer alias": []}
    # The shared logins the last two kinds ride on.
    run_timed(["ssh", center, "true"], env, failures, "master")
    run_timed(["ssh", transfer, "true"], env, failures, "transfer master")
    # Unshared connections start no shared login ahead of themselves.
    unshared = dict(env, VEXA_CLOUD_NO_AHEAD="1")
    for _ in range(args.rounds):
        logins["direct ssh to the tunnel"].append(run_timed(direct + ["true"], env, failures, "direct"))
        logins["first connection through the proxy"].append(
            run_timed(["ssh"] + NO_SHARING + [center, "true"], env, failures, "proxy"))
        logins["second connection, shared login"].append(
            run_timed(["ssh", center, "true"], env, failures, "shared"))
        logins["second connection, transfer alias"].append(
            run_timed(["ssh", transfer, "true"], env, failures, "shared transfer"))

    source = os.path.join(work, "copy.bin")
    with open(source, "wb") as out:
        block = os.urandom(MIB)
        for _ in range(args.copy_mib):
            out.write(block)
    target = os.path.join(sandbox.remote, "copy.bin")
    program = sandbox_module.shell_quote(sandbox.program)
    scp_direct = ["scp", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                  "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i", sandbox.key,
                  "-P", str(sandbox.ports["sshd"]), source, "%s@127.0.0.1:%s" % (account, target)]
    scp_proxy = ["scp"] + NO_SHARING + [source, "%s-files:%s" % (center, target)]
    scp_fd_pass = (["scp"] + NO_SHARING +
                   ["-o", "ProxyUseFDPass=yes",
                    "-o", "ProxyCommand=%s proxy --fd-pass --transfer %%r@%s" % (program, center),
                    source, "%s-files:%s" % (center, target)])
    copies = {"scp straight to the tunnel": [], "scp through the proxy": [],
              "scp through the proxy, --fd-pass": []}
    peaks = []
    for _ in range(args.copy_rounds):
        copies["scp straight to the tunnel"].append(run_timed(scp_direct, env, failures, "scp direct"))
        with PeakMemory(account) as memory:
            copies["scp through the proxy"].append(
                run_timed(scp_proxy, unshared, failures, "scp proxy"))
        peaks.append(memory.peak_kib)
        copies["scp through the proxy, --fd-pass"].append(
            run_timed(scp_fd_pass, unshared, failures, "scp fd-pass"))
    if os.path.exists(target):
        os.unlink(target)
    return {"logins": logins, "copies": copies, "peaks": peaks, "failures": failures}


def report(args, sandbox, results):
    print("vexa_cloud proxy benchmark: %d alternating login rounds, %d rounds of a %d MiB scp, "
          "loopback sandbox" % (args.rounds, args.copy_rounds, args.copy_mib))
    if results["failures"]:
        print("runs that failed: " + "; ".join(sorted(set(results["failures"]))))
    print()
    print("%-40s %9s %9s %9s %7s" % ("login, `true` (ms)", "median", "p10", "p90", "ratio"))
    base = statistics.median(results["logins"]["direct ssh to the tunnel"])
    for label, values in results["logins"].items():
        median, low, high = summary(values)
        print("%-40s %9.1f %9.1f %9.1f %7.2f" % (label, median * 1e3, low * 1e3, high * 1e3, median / base))
    print()
    print("%-40s %9s %9s %7s" % ("copy of %d MiB" % args.copy_mib, "s", "MiB/s", "ratio"))
    base_rate = args.copy_mib / statistics.median(results["copies"]["scp straight to the tunnel"])
    for label, values in results["copies"].items():
        median = statistics.median(values)
        rate = args.copy_mib / median
        print("%-40s %9.2f %9.1f %7.2f" % (label, median, rate, rate / base_rate))
    print()
    if results["peaks"] and max(results["peaks"]):
        print("proxy's peak resident memory during the copy: %d KiB (median of %d)" %
              (statistics.median(results["peaks"]), len(results["peaks"])))
    else:
        print("proxy's peak resident memory: not seen (the copies were too short to sample)")


if __name__ == "__main__":
    sys.exit(main())
