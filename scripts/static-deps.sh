#!/bin/sh
# Builds the libraries that the self-contained program links and the system
# does not supply, from Debian's own source packages with Debian's patches.
#
# For Linux, libcurl: the OpenSSL flavour, as the distribution builds it,
# configured for HTTP(S) and proxies only, with OpenSSL and c-ares, as a
# static library. OpenSSL and c-ares themselves are Debian's static
# libraries (libssl-dev, libc-ares-dev).
#
# For macOS, OpenSSL and libcurl, cross-compiled with the pinned Zig
# (scripts/install-deps.sh --macos) against the macOS C library, which is
# the one library a macOS program links dynamically. Without an Apple SDK
# there are no frameworks: OpenSSL takes its randomness from getentropy
# rather than CommonCrypto, and libcurl reads proxies from the environment
# only. c-ares would need the resolver library's stubs, which Zig lacks;
# libcurl resolves with the system's getaddrinfo on a thread of its own.
#
#   scripts/static-deps.sh ARCH PREFIX
#     ARCH: amd64, i386, arm64 (Linux), macos-x86_64 or macos-arm64
#
# Installs what it needs first (as root or through sudo), adding a deb-src
# entry for the system's own suites when apt has none (and removing it
# again). Does nothing when PREFIX already holds libraries made from the
# same inputs, and copies them from ${XDG_CACHE_HOME:-~/.cache}/vexa_cloud
# when they were made there before.
set -eu
ARCH="$1"
PREFIX="$2"
case $PREFIX in /*) ;; *) PREFIX="$PWD/$PREFIX" ;; esac
ZIG_DRIVERS="$(cd "$(dirname "$0")/../cmake/zig" && pwd)"

# CC is the C compiler for ARCH: the host's own, with -m32 for i386,
# Debian's cross compiler for arm64, Zig for macOS.
macos=false
case "$ARCH" in
  amd64) TRIPLET=x86_64-linux-gnu; CC="gcc" ;;
  i386) TRIPLET=i386-linux-gnu; CC="gcc -m32" ;;
  arm64) TRIPLET=aarch64-linux-gnu; CC="aarch64-linux-gnu-gcc" ;;
  macos-x86_64 | macos-arm64)
    macos=true
    case $ARCH in
      macos-x86_64) ZIG_TARGET=x86_64-macos.11.0; TRIPLET=x86_64-apple-darwin; OPENSSL_TARGET=darwin64-x86_64-cc ;;
      *) ZIG_TARGET=aarch64-macos.11.0; TRIPLET=aarch64-apple-darwin; OPENSSL_TARGET=darwin64-arm64-cc ;;
    esac
    CC="$ZIG_DRIVERS/$ZIG_TARGET-cc"
    ;;
  *) echo "static-deps: unknown architecture $ARCH (amd64, i386, arm64, macos-x86_64 or macos-arm64)" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
INSTALL="$(dirname "$0")/install-deps.sh"

# The packages come first even when the library is there: the build that
# links it needs them too (the 32-bit or cross compiler, the static OpenSSL
# and c-ares).
if $macos; then
  sh "$INSTALL" --macos
else
  sh "$INSTALL" dpkg-dev autoconf automake libtool make patch gcc g++ pkg-config \
    libssl-dev libc-ares-dev
fi
case "$ARCH" in
  i386) sh "$INSTALL" g++-multilib libssl-dev:i386 libc-ares-dev:i386 ;;
  arm64) sh "$INSTALL" g++-aarch64-linux-gnu libssl-dev:arm64 libc-ares-dev:arm64 ;;
esac

# The compiler flags: Debian's build flags for Linux; for macOS, the same
# hardening where the Mach-O toolchain has it.
if $macos; then
  CFLAGS="-O2 -g0 -fstack-protector-strong -fPIC"
  CPPFLAGS="-D_FORTIFY_SOURCE=2"
else
  # Debian maps the folder it is asked from to "." (-ffile-prefix-map); the
  # library is built in a folder of its own, so the map would only tie the
  # result to the checkout it was asked from and keep every other checkout
  # from taking it out of the cache.
  CFLAGS="$(DEB_HOST_ARCH=$ARCH dpkg-buildflags --get CFLAGS |
    sed 's/ *-ffile-prefix-map=[^ ]*//g') -fPIE"
  CPPFLAGS="$(DEB_HOST_ARCH=$ARCH dpkg-buildflags --get CPPFLAGS)"
fi

# What the libraries are made from: this recipe, the architecture, the
# source versions apt would fetch, the compiler and the flags. Libraries made
# from the same are taken from PREFIX, or copied from the cache that every
# checkout and clean clone of this user shares; anything else is built again.
curl_version="$(apt-cache show --no-all-versions libcurl4-openssl-dev 2>/dev/null | sed -n 's/^Version: //p')"
# A mirror may lack the newest source of a package whose binaries it
# has: OpenSSL's versions apt knows, newest first, are tried in turn.
openssl_versions=""
! $macos || openssl_versions="$(apt-cache madison libssl-dev 2>/dev/null |
  awk -F'|' '{ gsub(/ /, "", $2); if (!seen[$2]++) print $2 }')"
STAMP="$({
  cat "$0"
  ! $macos || cat "$ZIG_DRIVERS/zig-driver"
  echo "$ARCH $curl_version" "$openssl_versions"
  $CC --version | head -n 1
  echo "$CFLAGS $CPPFLAGS"
} | sha256sum | cut -c1-16)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vexa_cloud/static-deps/$ARCH-$STAMP"
if [ -f "$PREFIX/lib/libcurl.a" ] && [ "$(cat "$PREFIX/.recipe" 2>/dev/null)" = "$STAMP" ]; then
  exit 0
fi
if [ -f "$CACHE/lib/libcurl.a" ] && [ "$(cat "$CACHE/.recipe" 2>/dev/null)" = "$STAMP" ]; then
  rm -rf "$PREFIX"
  mkdir -p "$PREFIX"
  cp -a "$CACHE/." "$PREFIX/"
  echo "static-deps: the libraries for $ARCH from the cache $CACHE" >&2
  exit 0
fi

started=$(date +%s)
if $macos; then
  echo "static-deps: building OpenSSL and libcurl from Debian's sources for $ARCH into $PREFIX (some ten minutes)" >&2
else
  echo "static-deps: building libcurl from Debian's curl source for $ARCH into $PREFIX (a few minutes)" >&2
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/vexa-static-deps.XXXXXX")"
# apt-get source needs a deb-src line for the suites the system installs
# from. When apt has none, one is added for the download only and removed
# again; the source indexes it fetched go at the next `apt-get update`.
added_src=""
cleanup() {
  [ -z "$added_src" ] || $SUDO rm -f "$added_src"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    added_src=/etc/apt/sources.list.d/vexa-deb-src.sources
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$added_src" >/dev/null
  else
    added_src=/etc/apt/sources.list.d/vexa-deb-src.list
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $SUDO tee "$added_src" >/dev/null
  fi
  $SUDO apt-get update -q >"$WORK/update.log" 2>&1 || { cat "$WORK/update.log" >&2; exit 1; }
fi
cd "$WORK"
# apt drops privileges for the download; let its user write here.
chmod 0755 "$WORK"
apt-get source --download-only curl >fetch.log 2>&1 || { cat fetch.log >&2; exit 1; }
if $macos; then
  fetched=false
  for version in $openssl_versions; do
    if apt-get source --download-only "openssl=$version" >>fetch.log 2>&1; then
      fetched=true
      break
    fi
    rm -f openssl_*
  done
  $fetched || { cat fetch.log >&2; exit 1; }
fi
if [ -n "$added_src" ]; then
  $SUDO rm -f "$added_src"
  added_src=""
fi
# apt has checked every file against the signed source index, so the
# unchecked-signature warning of dpkg-source says nothing new; it is shown
# only when the unpacking fails.
unpack() {
  dpkg-source "$@" >"$WORK/unpack.log" 2>&1 || { cat "$WORK/unpack.log" >&2; exit 1; }
}
rm -rf "$PREFIX"

if $macos; then
  # OpenSSL with Debian's patches, as a static library without loadable
  # modules or engines. Its configuration file and default trust store would
  # be in OPENSSLDIR; the program names its trust store itself, and a
  # directory that does not exist on a Mac keeps any other file from being
  # read as OpenSSL's configuration.
  unpack -x "$(ls openssl_*.dsc)" openssl
  (
    cd openssl
    ./Configure "$OPENSSL_TARGET" no-shared no-module no-engine no-dso no-tests \
      --prefix="$PREFIX" --libdir=lib --openssldir=/usr/local/etc/vexa_cloud/openssl \
      CPPFLAGS="-DOPENSSL_NO_APPLE_CRYPTO_RANDOM $CPPFLAGS" CC="$CC" AR="$ZIG_DRIVERS/$ZIG_TARGET-ar" RANLIB="$ZIG_DRIVERS/$ZIG_TARGET-ranlib" \
      CFLAGS="$CFLAGS" >../openssl-configure.log 2>&1 ||
      { tail -40 ../openssl-configure.log >&2; exit 1; }
    make -j"$(nproc)" build_libs >../openssl-make.log 2>&1 || { tail -40 ../openssl-make.log >&2; exit 1; }
    make install_dev >/dev/null 2>&1
  )
  export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
  TLS="--with-openssl=$PREFIX"
  # getaddrinfo on a thread of libcurl's own; the trust store a Mac keeps
  # its roots in as a bundle.
  RESOLVER="--disable-ares --enable-threaded-resolver"
  TRUST="--with-ca-bundle=/etc/ssl/cert.pem --without-ca-path"
  HOST_TOOLS="AR=$ZIG_DRIVERS/$ZIG_TARGET-ar RANLIB=$ZIG_DRIVERS/$ZIG_TARGET-ranlib"
else
  export PKG_CONFIG_LIBDIR="/usr/lib/$TRIPLET/pkgconfig:/usr/share/pkgconfig"
  TLS="--with-openssl"
  RESOLVER="--enable-ares --disable-threaded-resolver"
  TRUST="--with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs"
  HOST_TOOLS=""
fi

dsc="$(ls curl_*.dsc)"
unpack --skip-patches -x "$dsc" src
cd src
# Debian builds its OpenSSL flavour from the tree without the two patches
# that switch the TLS back end; so does this.
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' debian/patches/series | while read -r name rest; do
  case "$name" in 90_gnutls.patch | 99_nss.patch) continue ;; esac
  patch -p1 --batch --forward --quiet <"debian/patches/$name"
done
# On macOS, libcurl's configure links Apple's frameworks for its proxy and
# resolver set-up whenever the target is a Mac; without an SDK there are
# none. Its test for a Mac is made to say no (the libraries then read
# proxies from the environment only); a curl whose test reads otherwise
# stops the build here rather than linking what is not there.
if $macos; then
  frameworks=$(grep -l 'build_for_macos="yes"' acinclude.m4 m4/*.m4 2>/dev/null || true)
  [ -n "$frameworks" ] || { echo "static-deps: curl's test for a Mac has changed" >&2; exit 1; }
  # shellcheck disable=SC2086 # file names without blanks
  sed -i 's/build_for_macos="yes"/build_for_macos="no"/' $frameworks
  # The same framework's proxy query, made before each lookup so that the
  # system resolver follows a change of network, is switched on by the
  # source itself on a Mac.
  grep -q 'define CURL_OSX_CALL_COPYPROXIES' lib/curl_setup.h ||
    { echo "static-deps: curl's proxy query for a Mac has changed" >&2; exit 1; }
  sed -i '/define CURL_OSX_CALL_COPYPROXIES/d' lib/curl_setup.h
fi
autoreconf -fi >../autoreconf.log 2>&1 || { cat ../autoreconf.log >&2; exit 1; }

# Everything but HTTP(S), proxies and the resolver stays out: fewer parts to
# load and fewer ways in.
# shellcheck disable=SC2086 # the option sets are words
./configure --host="$TRIPLET" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
  CC="$CC" CFLAGS="$CFLAGS" CPPFLAGS="$CPPFLAGS" $HOST_TOOLS \
  --prefix="$PREFIX" --libdir="$PREFIX/lib" \
  --disable-shared --enable-static --with-pic --disable-dependency-tracking \
  $TLS $RESOLVER $TRUST \
  --enable-http --enable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps \
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
  --disable-unix-sockets --disable-alt-svc --disable-hsts --disable-doh --disable-ntlm-wb \
  --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
  --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-libssh --without-libssh2 \
  --without-librtmp --without-gssapi --without-libgsasl >../configure.log 2>&1 ||
  { tail -20 ../configure.log >&2; grep -B30 'exit \$?\|result: no' config.log | tail -60 >&2; exit 1; }
make -j"$(nproc)" -C lib >../make.log 2>&1 || { tail -40 ../make.log >&2; exit 1; }
make -C lib install >/dev/null
make -C include install >/dev/null
echo "$STAMP" >"$PREFIX/.recipe"
# Into the cache as a whole or not at all.
mkdir -p "$(dirname "$CACHE")"
rm -rf "$CACHE.part"
cp -a "$PREFIX" "$CACHE.part"
rm -rf "$CACHE"
mv "$CACHE.part" "$CACHE"
what="libcurl $(sed -n 's/^Version: //p' "../$dsc")"
! $macos || what="OpenSSL $(sed -n 's/^Version: //p' "$(ls ../openssl_*.dsc)") and $what"
echo "static-deps: $what for $ARCH built in $(($(date +%s) - started)) s" >&2
