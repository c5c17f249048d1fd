#!/bin/sh
# Records, and later compares, the mode and owner (or the absence) of the files that tests link
# to or work near: the system shell and the tools the stub folders stand in
# for, the temporary directory itself, and every file of the checkout's tests
# and scripts. A test that changes any of them (a clean-up that follows a link,
# say) fails the run instead of breaking the machine for everyone else.
#   tests/support/untouched-guard.sh snapshot FILE
#   tests/support/untouched-guard.sh check FILE
set -eu
cd "$(dirname "$0")/../.."

list() {
  for p in /bin/sh /usr/bin/dash /bin/bash /usr/bin/env /usr/bin/python3 \
           /usr/bin/ssh /usr/bin/scp /usr/bin/sftp /usr/bin/rsync /usr/bin/sshfs \
           /usr/bin/fusermount3 /etc/ssh/ssh_config /tmp "${TMPDIR:-/tmp}" \
           "${HOME:-/root}" "${HOME:-/root}/.ssh"; do
    # A missing one counts too: a test that makes ~/.ssh writes into the
    # home of whoever runs the tests.
    if [ ! -e "$p" ]; then
      printf '%s = absent\n' "$p"
      continue
    fi
    # The link itself and what it leads to, one line each.
    printf '%s = %s\n' "$p" "$(stat -c '%a %u:%g' "$p")"
    printf '%s -> %s\n' "$p" "$(stat -L -c '%n %a %u:%g' "$(readlink -f "$p")")"
  done
  find "$PWD/tests" "$PWD/scripts" "$PWD/src" "$PWD/tools" -printf '%p - %m %U:%G\n' | LC_ALL=C sort
}

case "${1:-}" in
  snapshot) list >"$2" ;;
  check)
    now=$(mktemp)
    trap 'rm -f "$now"' EXIT
    list >"$now"
    # Only what was there before counts: a run may add files (caches, say).
    changed=$(awk 'NR == FNR { now[$1 " " $2] = $0; next }
                   { key = $1 " " $2; if (now[key] != $0) print "- " $0 "\n+ " (key in now ? now[key] : $1 " (gone)") }' \
                  "$now" "$2")
    if [ -n "$changed" ]; then
      printf '%s\n' "$changed" >&2
      echo "untouched-guard: the run changed the mode or owner of files outside its own directories (above)" >&2
      exit 1
    fi
    ;;
  *) echo "usage: $0 snapshot|check FILE" >&2; exit 2 ;;
esac
