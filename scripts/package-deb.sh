#!/bin/sh
# Builds the Debian package dist/vexa-cloud_VERSION_ARCH.deb: the program in
# /usr/bin, its manual page (written by the program's --help-man at build
# time), bash and zsh completion, README, changelog and copyright. Checks it
# with lintian (installed first with the rest of scripts/install-deps.sh
# --package).
#
#   scripts/package-deb.sh BUILD_DIR ARCH [PROGRAM]
#
# BUILD_DIR is a build tree (its settings give the version; configured with
# the shared settings when it does not exist yet); ARCH
# is the Debian architecture (amd64, i386, arm64); PROGRAM is the file to ship,
# by default BUILD_DIR/vexa_cloud (a release passes its stripped one).
set -eu
cd "$(dirname "$0")/.."
ROOT="$PWD"
[ $# -ge 2 ] || { sed -n '2,/^set -eu/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
BUILD="$1"
ARCH="$2"
PROGRAM="${3:-$BUILD/vexa_cloud}"
DIST="$ROOT/dist"
NAME=vexa-cloud

scripts/install-deps.sh --package
[ -f "$BUILD/CMakeCache.txt" ] || scripts/configure.sh "$BUILD" -DVEXA_UNIT_TESTS=OFF
version=$(sed -n 's/^VEXA_VERSION:STRING=v\{0,1\}//p' "$BUILD/CMakeCache.txt")
case $version in
  [0-9]*) ;;
  *) echo "package-deb.sh: version '$version' does not start with a digit" >&2; exit 1 ;;
esac

cmake --build "$BUILD" --target vexa_cloud vexa_user_files

STAGE="$(mktemp -d "${TMPDIR:-/tmp}/vexa-deb.XXXXXX")"
trap 'rm -rf "$STAGE"' EXIT
trap 'exit 130' INT TERM
umask 022
pkg="$STAGE/root"
DESTDIR="$pkg" cmake --install "$BUILD" --prefix /usr >/dev/null

# The shipped program, stripped: a release's own file replaces the tree's.
install -m 0755 "$PROGRAM" "$pkg/usr/bin/vexa_cloud"
# (the host's strip reads no arm64 program; the cross tools' does)
STRIP="strip"
[ "$ARCH" != arm64 ] || STRIP=aarch64-linux-gnu-strip
"$STRIP" --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/vexa_cloud"

doc="$pkg/usr/share/doc/$NAME"
gzip -9n "$doc/README.md"
install -m 0644 packaging/copyright "$doc/copyright"
# A build with another version gets an entry of its own above the history.
if ! head -n 1 packaging/changelog | grep -q "^$NAME ($version) "; then
  {
    printf '%s (%s) stable; urgency=medium\n\n' "$NAME" "$version"
    printf '  * Build of %s from revision %s.\n\n' "$version" \
      "$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
    printf ' -- vexa_cloud developers <maintainers@vexacloud.example>  %s\n\n' "$(date -R)"
    cat packaging/changelog
  } >"$STAGE/changelog"
else
  cp packaging/changelog "$STAGE/changelog"
fi
gzip -9n -c "$STAGE/changelog" >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

# A dynamically linked program also depends on the libraries it loads.
depends="openssh-client, ca-certificates"
if readelf -d "$pkg/usr/bin/vexa_cloud" 2>/dev/null | grep -q '(NEEDED)'; then
  mkdir -p "$STAGE/shlibs/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$NAME" "$NAME" >"$STAGE/shlibs/debian/control"
  libs=$(cd "$STAGE/shlibs" && dpkg-shlibdeps -O -e"$pkg/usr/bin/vexa_cloud" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
  [ -z "$libs" ] || depends="$libs, $depends"
fi

# A self-contained program carries libcurl, OpenSSL and c-ares inside it on
# purpose (it runs where none is installed); lintian is told so.
if ! readelf -l "$pkg/usr/bin/vexa_cloud" | grep -q 'program interpreter'; then
  overrides="$pkg/usr/share/lintian/overrides"
  mkdir -p "$overrides"
  {
    echo "# Self-contained on purpose: the libraries are linked in, nothing is loaded."
    echo "$NAME: statically-linked-binary [usr/bin/vexa_cloud]"
    echo "$NAME: embedded-library curl [usr/bin/vexa_cloud]"
    echo "$NAME: shared-library-lacks-prerequisites [usr/bin/vexa_cloud]"
  } >"$overrides/$NAME"
  chmod 0644 "$overrides/$NAME"
fi

mkdir -p "$pkg/DEBIAN"
(cd "$pkg" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
cat >"$pkg/DEBIAN/control" <<EOF
Package: $NAME
Version: $version
Architecture: $ARCH
Maintainer: vexa_cloud developers <maintainers@vexacloud.example>
Installed-Size: $(du -sk "$pkg/usr" | cut -f1)
Depends: $depends
Suggests: rsync, sshfs
Section: net
Priority: optional
Description: log in to supercomputing centers through relay nodes
 vexa_cloud starts the system's ssh, scp, sftp, sshfs and rsync against
 computing centers that are reachable only through relay nodes handed out
 by a central access service. It resolves account, center and key (also
 from ~/.ssh/config), picks the fastest relay node, announces the one-time
 tunnel and then runs the tool with the terminal attached.
EOF
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

mkdir -p "$DIST"
deb="$DIST/${NAME}_${version}_${ARCH}.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "package: dist/$(basename "$deb")"
# lintian leaves files of its own in the temporary directory; they go with
# the stage.
TMPDIR="$STAGE" lintian --fail-on error --suppress-tags statically-linked-binary "$deb"
