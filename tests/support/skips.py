#!/usr/bin/env python3
"""Which skipped tests a run may let through.

A test that cannot run on a machine skips and says why; ctest counts it
neither passed nor failed. Where every test is meant to run (CI, whose
.ci/run sets VEXA_NO_UNEXPECTED_SKIPS=1), a skip is a failure unless
VEXA_EXPECTED_SKIPS names it: blank-separated names, each a ctest test
(e2e.own_config) or a Python test case (test_own_config.SocketHomesTest.
test_a_runtime_folder_that_is_gone_leaves_the_logins_unshared, a subtest
by the case it belongs to).

    skips.py JUNIT_FILE   the skipped tests of a ctest run (--output-junit)
                          that are not expected: listed, and status 1
"""

import os
import sys
import xml.etree.ElementTree as ElementTree

SKIPPED = 77


def enforced():
    """Whether a skip that is not expected fails the run."""
    return os.environ.get("VEXA_NO_UNEXPECTED_SKIPS") == "1"


def expected(name):
    return name in os.environ.get("VEXA_EXPECTED_SKIPS", "").split()


def case_name(test):
    """The name of a unittest case, of a subtest that of its case."""
    return getattr(test, "test_case", test).id()


def suite_status(result):
    """A unittest module's status for ctest: 0 when everything passed, 1 on
    any failure, 77 when a case was skipped; every skip printed with its
    reason. Where skips are enforced, an unexpected one is a failure and an
    expected one lets the module pass."""
    if not result.wasSuccessful():
        return 1
    unexpected = []
    for test, reason in result.skipped:
        name = case_name(test)
        if enforced() and not expected(name):
            unexpected.append(name)
            print("UNEXPECTED SKIP %s: %s" % (test, reason))
        else:
            print("SKIPPED %s: %s" % (test, reason))
    if unexpected:
        print("%d case(s) skipped where every case must run (VEXA_NO_UNEXPECTED_SKIPS=1; "
              "VEXA_EXPECTED_SKIPS names those that may skip): %s" % (len(unexpected), " ".join(unexpected)))
        return 1
    if result.skipped and not enforced():
        return SKIPPED
    return 0


def ctest_skips(junit_file):
    """The names of the tests that a ctest run skipped, from its JUnit file."""
    root = ElementTree.parse(junit_file).getroot()
    return [case.get("name") for case in root.iter("testcase") if case.find("skipped") is not None]


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    unexpected = [name for name in ctest_skips(argv[1]) if not expected(name)]
    if not unexpected:
        return 0
    print("skips: skipped where every test must run (VEXA_NO_UNEXPECTED_SKIPS=1; VEXA_EXPECTED_SKIPS "
          "names those that may skip):", file=sys.stderr)
    for name in unexpected:
        print("  " + name, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
