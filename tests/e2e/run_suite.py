#!/usr/bin/env python3
"""Runs one end-to-end test module for ctest: status 0 when everything passed,
1 on any failure, 77 (ctest's "skipped") when a part was skipped, with the
reason printed. A termination signal ends the run as Ctrl-C does, so that the
sandboxes are stopped on the way out."""

import signal
import sys
import unittest


def interrupt(signum, _frame):
    # unittest records any other exception as a test error and carries on;
    # KeyboardInterrupt alone ends the run.
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    module = sys.argv[1]
    try:
        suite = unittest.defaultTestLoader.loadTestsFromName(module)
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    except KeyboardInterrupt as stop:
        print("interrupted: %s" % (stop or "Ctrl-C"), file=sys.stderr)
        return 130
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIPPED %s: %s" % (test, reason))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
