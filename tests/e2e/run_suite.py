#!/usr/bin/env python3
"""Runs one end-to-end test module for ctest: status 0 when everything passed,
1 on any failure, 77 (ctest's "skipped") when a part was skipped, with the
reason printed."""

import sys
import unittest


def main():
    module = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromName(module)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        for test, reason in result.skipped:
            print("SKIPPED %s: %s" % (test, reason))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
