#!/bin/sh
# Builds both macOS programs (x86-64 and arm64) and checks them without a
# Mac, with Debian's LLVM tools: that each is a 64-bit Mach-O executable of
# its processor, position-independent, for macOS 11 or later; that the only
# library it loads is the C library (/usr/lib/libSystem.B.dylib) and every
# symbol it imports comes from there; that each carries an ad-hoc code
# signature (macOS runs no unsigned arm64 program), every page hash of which
# matches the program (scripts/macho-signature.py), and that the x86-64
# one's signer (scripts/macho-sign.py) gives the arm64 one's linker
# signature byte for byte when it signs that anew; and that the operating-
# system text it reports to the access service is darwin;amd64 or
# darwin;arm64, and no other.
#
#   scripts/check-macos.sh [WORK_DIR [CMAKE_ARGS...]]
#
# WORK_DIR (default build-macos) keeps a build tree per processor and the
# OpenSSL and libcurl built for them (scripts/static-deps.sh, which caches
# them in ~/.cache/vexa_cloud for every checkout); CMAKE_ARGS (-D settings)
# go to both builds. Prints one line per check and fails on the first that
# does not hold.
set -eu
cd "$(dirname "$0")/.."
WORK="${1:-build-macos}"
[ "$#" -eq 0 ] || shift
case $WORK in /*) ;; *) WORK="$PWD/$WORK" ;; esac

scripts/install-deps.sh --macos

failed() {
  echo "check-macos: $1" >&2
  exit 1
}

# check PROGRAM CPU OS_TEXT: the checks of one program.
check() {
  program="$1"
  cpu="$2"
  text="$3"
  headers=$(llvm-objdump --macho --private-header --private-headers "$program")
  echo "$headers" | grep -Eq "^ *MH_MAGIC_64 +$cpu +[A-Z0-9_]+ +0x[0-9a-f]+ +EXECUTE .*\bPIE\b" ||
    failed "$program: not a position-independent 64-bit $cpu Mach-O executable"
  echo "check-macos: $program: 64-bit Mach-O executable for $cpu, position-independent"

  # Every library load command, of whichever kind, by name.
  libraries=$(echo "$headers" |
    awk '/cmd LC_(LOAD_DYLIB|LOAD_WEAK_DYLIB|REEXPORT_DYLIB|LAZY_LOAD_DYLIB|LOAD_UPWARD_DYLIB)$/ { want = 1; next }
         want && $1 == "name" { print $2; want = 0 }')
  [ "$libraries" = /usr/lib/libSystem.B.dylib ] ||
    failed "$program: loads $(echo "$libraries" | tr '\n' ' ')rather than libSystem alone"
  echo "check-macos: $program: loads /usr/lib/libSystem.B.dylib and nothing else"

  minimum=$(echo "$headers" | awk '/cmd LC_BUILD_VERSION$/ { want = 1 } want && $1 == "minos" { print $2; exit }')
  platform=$(echo "$headers" | awk '/cmd LC_BUILD_VERSION$/ { want = 1 } want && $1 == "platform" { print $2; exit }')
  if [ "$platform" != macos ] || [ "$minimum" != 11.0 ]; then
    failed "$program: built for ${platform:-no platform} ${minimum:-?}, not macos 11.0"
  fi
  echo "check-macos: $program: for macOS $minimum and later"

  echo "$headers" | grep -q 'cmd LC_CODE_SIGNATURE$' || failed "$program: no code signature"
  # Every page hash of the code directory against the program's bytes, as
  # macOS checks them before it runs a page.
  verdict=$(scripts/macho-signature.py "$program") ||
    failed "$program: its code signature does not match it"
  echo "check-macos: $verdict"
  # Zig's linker signs the arm64 program; scripts/macho-sign.py signs the
  # x86-64 one, and must give the linker's very bytes when it signs anew.
  if [ "$cpu" = ARM64 ]; then
    again="$(dirname "$program")/vexa_cloud.signed-again"
    cp "$program" "$again"
    scripts/macho-sign.py --replace --identifier vexa_cloud "$again"
    cmp -s "$program" "$again" ||
      failed "$program: scripts/macho-sign.py signs it otherwise than the linker did"
    rm -f "$again"
    echo "check-macos: $program: scripts/macho-sign.py gives the linker's signature byte for byte"
  fi

  # Every symbol it leaves undefined names the library it comes from (a
  # two-level namespace), and every binding the loader makes at start or on
  # first use names one too: libSystem, each of them. The program's own
  # C++ library, OpenSSL and libcurl are inside it.
  undefined=$(llvm-nm -m -u "$program")
  [ -n "$undefined" ] || failed "$program: imports nothing, which cannot be right"
  others=$(echo "$undefined" | grep -v ' (from libSystem)$' || true)
  [ -z "$others" ] || failed "$program: imports from other than libSystem: $others"
  bindings=$( (llvm-objdump --macho --bind "$program" && llvm-objdump --macho --lazy-bind "$program") |
    awk '$1 ~ /^__/ { print $(NF - 1) }' | sort | uniq -c)
  others=$(echo "$bindings" | awk '$2 != "libSystem"')
  [ -z "$others" ] || failed "$program: bindings to other than libSystem: $others"
  echo "check-macos: $program: $(echo "$undefined" | wc -l) imported symbols, all from libSystem" \
    "($(echo "$bindings" | awk '{ print $1 }') bound)"

  # The operating-system text, a build-time constant: that one, and no
  # other build's.
  found=$(strings -a "$program" | grep -Ex '(linux|darwin|freebsd|[a-z]+);(amd64|386|arm64)' | sort -u)
  [ "$found" = "$text" ] ||
    failed "$program: reports '$(echo "$found" | tr '\n' ' ')', not '$text'"
  echo "check-macos: $program: reports $text"
}

for cpu in x86_64 arm64; do
  dir="$WORK/$cpu"
  begun=$(date +%s)
  scripts/configure.sh "$dir" "macos-$cpu" -DVEXA_STATIC_DEPS="$WORK/static-deps" "$@"
  cmake --build "$dir" --target vexa_cloud vexa_user_files >"$dir/build.log" 2>&1 ||
    { tail -40 "$dir/build.log" >&2; exit 1; }
  echo "check-macos: $dir/vexa_cloud built in $(($(date +%s) - begun)) s, $(stat -c %s "$dir/vexa_cloud") bytes"
  case $cpu in
    x86_64) check "$dir/vexa_cloud" X86_64 'darwin;amd64' ;;
    arm64) check "$dir/vexa_cloud" ARM64 'darwin;arm64' ;;
  esac
done
echo "check-macos: both programs passed"
