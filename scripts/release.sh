#!/bin/sh
# Builds the release artifacts into dist/ with the shipped settings (or the
# -D options given, a deployment's own endpoints and knop key, say): the
# self-contained program for each architecture, stripped, each with its
# SHA-256 sum file, and the Debian package made from each; and the macOS
# programs (x86-64 and arm64), each with its sum file and a tarball of the
# program, the manual page and both completion scripts.
#
#   scripts/release.sh [-DVARIABLE=VALUE ...]
#
# The build trees go to build-release/ (or $VEXA_RELEASE_BUILD), which also
# keeps the libcurl built from Debian's source for the next run.
set -eu
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD="${VEXA_RELEASE_BUILD:-$ROOT/build-release}"
DIST="$ROOT/dist"

# program ARCH PRESET [CMAKE_ARGS...]: builds dist/vexa_cloud-VERSION-linux-ARCH
# and its sum in $BUILD/ARCH; names the file in $program.
program() {
  arch="$1"
  dir="$BUILD/$arch"
  shift
  scripts/configure.sh "$dir" "$@" -DVEXA_STATIC_DEPS="$BUILD/static-deps"
  cmake --build "$dir" --target vexa_cloud
  version=$(sed -n 's/^VEXA_VERSION:STRING=v\{0,1\}//p' "$dir/CMakeCache.txt")
  name="vexa_cloud-$version-linux-$arch"
  program="$DIST/$name"
  # The host's strip reads no arm64 program; the cross tools' does.
  if [ "$arch" = arm64 ]; then
    aarch64-linux-gnu-strip -o "$program" "$dir/vexa_cloud"
  else
    strip -o "$program" "$dir/vexa_cloud"
  fi
  (cd "$DIST" && sha256sum "$name" >"$name.sha256")
  echo "release: dist/$name"
}

scripts/install-deps.sh --package
mkdir -p "$BUILD" "$DIST"
program amd64 release "$@"
# Further artifacts are built from the programs, one line each.
scripts/package-deb.sh "$BUILD/amd64" amd64 "$program"
program i386 release-i386 "$@"
scripts/package-deb.sh "$BUILD/i386" i386 "$program"
program arm64 release-arm64 "$@"
scripts/package-deb.sh "$BUILD/arm64" arm64 "$program"

# macos ARCH PRESET [CMAKE_ARGS...]: dist/vexa_cloud-VERSION-darwin-ARCH, its
# sum, and dist/vexa_cloud-VERSION-darwin-ARCH.tar.gz. The linker strips the
# program (-s in the preset) before it signs it; a strip afterwards would
# break the signature.
macos() {
  arch="$1"
  dir="$BUILD/darwin-$arch"
  shift
  scripts/configure.sh "$dir" "$@" -DVEXA_STATIC_DEPS="$BUILD/static-deps"
  cmake --build "$dir" --target vexa_cloud vexa_user_files
  version=$(sed -n 's/^VEXA_VERSION:STRING=v\{0,1\}//p' "$dir/CMakeCache.txt")
  name="vexa_cloud-$version-darwin-$arch"
  cp "$dir/vexa_cloud" "$DIST/$name"
  (cd "$DIST" && sha256sum "$name" >"$name.sha256")
  stage=$(mktemp -d "${TMPDIR:-/tmp}/vexa-release.XXXXXX")
  mkdir "$stage/$name"
  cp "$dir/vexa_cloud" "$stage/$name/vexa_cloud"
  cp "$dir/packaging/vexa_cloud.1.gz" "$dir/packaging/vexa_cloud.bash" "$dir/packaging/_vexa_cloud" \
    "$stage/$name/"
  # Owner and times fixed, so the same program gives the same tarball.
  tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name --mtime=@0 -cf - "$name" |
    gzip -n >"$DIST/$name.tar.gz"
  rm -rf "$stage"
  echo "release: dist/$name, dist/$name.tar.gz"
}
macos amd64 macos-x86_64 "$@"
macos arm64 macos-arm64 "$@"
