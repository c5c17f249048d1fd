#!/bin/sh
# Starts, shows or stops the loopback sandbox in which vexa_cloud runs for
# real: an sshd of its own, relay stand-ins and the local HTTPS services, all
# on 127.0.0.1 (tests/e2e/sandbox.py tells the details).
#
#   scripts/sandbox.sh start    [--build DIR] [--dir DIR] [--relays N] [--account NAME]
#   scripts/sandbox.sh status   [--dir DIR]
#   scripts/sandbox.sh scenario [NAME] [--dir DIR]   (no NAME: list them)
#   scripts/sandbox.sh log      [--dir DIR]          (what the services saw)
#   scripts/sandbox.sh stop     [--dir DIR]
#
# After start: `. DIR/env.sh` puts the sandbox's vexa_cloud first on PATH.
# The build directory (default: build) must hold a built vexa_cloud_test.
set -eu
# The local services need the distribution's python3 with python3-cryptography.
exec /usr/bin/python3 "$(dirname "$0")/../tests/e2e/sandbox.py" "$@"
