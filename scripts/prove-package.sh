#!/bin/sh
# Proves the Debian package on a fresh Debian 12 root made with mmdebstrap
# (as root; needs the network to the Debian mirror): `apt-get install` of the
# package pulls in exactly what its Depends names (and what those need),
# `man vexa_cloud` renders in a UTF-8 locale, bash completion answers, the
# program runs, and `apt-get remove` leaves none of its files behind.
#
#   scripts/prove-package.sh [DEB]     (default: dist/vexa-cloud_*_amd64.deb)
#
# The root lives only inside mmdebstrap's run, which unmounts and removes it
# on every way out; nothing is kept.
set -eu
cd "$(dirname "$0")/.."
DEB="${1:-}"
if [ -z "$DEB" ]; then
  # shellcheck disable=SC2012 # package names have no blanks
  DEB=$(ls -t dist/vexa-cloud_*_amd64.deb 2>/dev/null | head -n 1)
  [ -n "$DEB" ] || { echo "prove-package.sh: no dist/vexa-cloud_*_amd64.deb; run scripts/release.sh" >&2; exit 1; }
fi
[ "$(id -u)" -eq 0 ] || { echo "prove-package.sh: must run as root (mmdebstrap, chroot)" >&2; exit 1; }
DEB=$(readlink -f "$DEB")
WORK="$(mktemp -d "${TMPDIR:-/tmp}/vexa-pkg-proof.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
trap 'exit 130' INT TERM

# Runs inside the fresh root, from /tmp/proof.
cat >"$WORK/inside.sh" <<'INSIDE'
set -eu
cd /tmp/proof
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 LANG=C.UTF-8
fail() { echo "proof: FAILED: $*" >&2; exit 1; }
installed() { dpkg-query -W -f '${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort; }

echo "== Install: only what Depends names"
depends=$(dpkg-deb -f vexa-cloud.deb Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/,/ /g')
echo "Depends: $(dpkg-deb -f vexa-cloud.deb Depends)"
installed >before
# What Depends alone would bring into this root, worked out by apt itself.
apt-get -s install $depends | sed -n 's/^Inst \([^ ]*\).*/\1/p' >expected
echo vexa-cloud >>expected
sort -u -o expected expected
apt-get install -y -q ./vexa-cloud.deb >apt.log 2>&1 || { cat apt.log; fail "apt-get install"; }
installed >after
comm -13 before after >added
diff -u expected added || fail "apt-get install brought in other packages than Depends names"
echo "added $(wc -l <added) packages: $(tr '\n' ' ' <added)"

echo "== The program"
vexa_cloud --version 2>&1 | tee version.txt
grep -q '^vexa_cloud Version ' version.txt || fail "vexa_cloud --version"

echo "== man vexa_cloud"
MANWIDTH=100 man vexa_cloud >man.txt 2>man.err || { cat man.err; fail "man vexa_cloud"; }
[ ! -s man.err ] || { cat man.err; fail "man wrote errors"; }
for text in "VEXA_CLOUD(1)" "--identity=IDENTITY" "--batchfile=BATCHFILE" "o 支持的超算中心"; do
  grep -qF -- "$text" man.txt || fail "the rendered page lacks '$text'"
done
if grep -q '?\{3,\}' man.txt; then fail "the page shows question marks for characters"; fi
sed -n '1,12p' man.txt

echo "== bash completion"
completion=/usr/share/bash-completion/completions/vexa_cloud
reply=$(bash --norc -c '. "$1"; COMP_WORDS=(vexa_cloud ss); COMP_CWORD=1; _vexa_cloud; echo "${COMPREPLY[*]}"' bash "$completion")
echo "vexa_cloud ss<TAB>: $reply"
[ "$reply" = "ssh sshfs" ] || fail "completion of 'ss'"
reply=$(bash --norc -c '. "$1"; COMP_WORDS=(vexa_cloud rsync --d); COMP_CWORD=2; _vexa_cloud; echo "${COMPREPLY[*]}"' bash "$completion")
echo "vexa_cloud rsync --d<TAB>: $reply"
[ "$reply" = "--debug --dry-run --delete" ] || fail "completion of 'rsync --d'"
[ -f /usr/share/zsh/vendor-completions/_vexa_cloud ] || fail "no zsh completion"
vexa_cloud completion bash | cmp -s - "$completion" || fail "'vexa_cloud completion bash' differs from $completion"
vexa_cloud completion zsh | cmp -s - /usr/share/zsh/vendor-completions/_vexa_cloud ||
  fail "'vexa_cloud completion zsh' differs from the installed zsh script"

echo "== Remove: nothing left behind"
dpkg -L vexa-cloud >files
apt-get remove -y -q vexa-cloud >>apt.log 2>&1 || { cat apt.log; fail "apt-get remove"; }
left=""
while IFS= read -r path; do
  [ -d "$path" ] && continue
  [ -e "$path" ] || [ -L "$path" ] && left="$left $path"
done <files
[ -z "$left" ] || fail "left behind:$left"
[ ! -e /usr/share/doc/vexa-cloud ] || fail "left behind: /usr/share/doc/vexa-cloud"
status=$(dpkg-query -W -f '${db:Status-Abbrev}' vexa-cloud 2>/dev/null || true)
case $status in "" | un* | pn*) ;; *) fail "dpkg still lists vexa-cloud as '$status'" ;; esac
echo "removed: $(wc -l <files) paths gone, dpkg status '${status:-not installed}'"
echo "proof: passed"
INSIDE

cp "$DEB" "$WORK/vexa-cloud.deb"
echo "== Making a fresh Debian 12 root (mmdebstrap, variant apt, with man-db)"
# shellcheck disable=SC2016 # "$1" is for mmdebstrap's hook shell
mmdebstrap --variant=apt --include=man-db --quiet \
  --customize-hook="mkdir -p \"\$1/tmp/proof\"" \
  --customize-hook="copy-in $WORK/vexa-cloud.deb $WORK/inside.sh /tmp/proof" \
  --customize-hook='chroot "$1" sh /tmp/proof/inside.sh' \
  bookworm /dev/null
