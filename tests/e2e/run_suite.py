#!/usr/bin/env python3
"""Runs one end-to-end test module for ctest: status 0 when everything passed,
1 on any failure, 77 (ctest's "skipped") when a part was skipped, with the
reason printed; where every case must run (VEXA_NO_UNEXPECTED_SKIPS=1, as in
CI), a skipped case that VEXA_EXPECTED_SKIPS does not name is a failure
(tests/support/skips.py). A termination signal ends the run as Ctrl-C does,
so that the sandboxes are stopped on the way out."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import skips  # noqa: E402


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
    return skips.suite_status(result)


if __name__ == "__main__":
    sys.exit(main())
