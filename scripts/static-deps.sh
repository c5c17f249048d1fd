#!/bin/sh
# Builds the libcurl that the self-contained program links: Debian's own curl
# source package with Debian's patches (the OpenSSL flavour, as the
# distribution builds it), configured for HTTP(S) and proxies only, with
# OpenSSL and c-ares, as a static library. OpenSSL and c-ares themselves are
# Debian's static libraries (libssl-dev, libc-ares-dev).
#
#   scripts/static-deps.sh ARCH PREFIX      ARCH: amd64, i386 or arm64
#
# Installs what it needs first (as root or through sudo), adding a deb-src
# entry for the system's own suites when apt has none (and removing it
# again). Does nothing when PREFIX already holds a library made from the same
# inputs, and copies one from ${XDG_CACHE_HOME:-~/.cache}/vexa_cloud when one
# was made there before.
set -eu
ARCH="$1"
PREFIX="$2"

# CC is the C compiler for ARCH: the host's own, with -m32 for i386, or
# Debian's cross compiler for arm64.
case "$ARCH" in
  amd64) TRIPLET=x86_64-linux-gnu; CC="gcc" ;;
  i386) TRIPLET=i386-linux-gnu; CC="gcc -m32" ;;
  arm64) TRIPLET=aarch64-linux-gnu; CC="aarch64-linux-gnu-gcc" ;;
  *) echo "static-deps: unknown architecture $ARCH (amd64, i386 or arm64)" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
INSTALL="$(dirname "$0")/install-deps.sh"

# The packages come first even when the library is there: the build that
# links it needs them too (the 32-bit or cross compiler, the static OpenSSL
# and c-ares).
sh "$INSTALL" dpkg-dev autoconf automake libtool make patch gcc g++ pkg-config \
  libssl-dev libc-ares-dev
case "$ARCH" in
  i386) sh "$INSTALL" g++-multilib libssl-dev:i386 libc-ares-dev:i386 ;;
  arm64) sh "$INSTALL" g++-aarch64-linux-gnu libssl-dev:arm64 libc-ares-dev:arm64 ;;
esac

# What the library is made from: this recipe, the architecture, the curl
# source version apt would fetch, the compiler and Debian's build flags. A
# library made from the same is taken from PREFIX, or copied from the cache
# that every checkout and clean clone of this user shares; anything else is
# built again.
curl_version="$(apt-cache show --no-all-versions libcurl4-openssl-dev 2>/dev/null | sed -n 's/^Version: //p')"
STAMP="$({
  cat "$0"
  echo "$ARCH $curl_version"
  $CC --version | head -n 1
  DEB_HOST_ARCH=$ARCH dpkg-buildflags --get CFLAGS
  DEB_HOST_ARCH=$ARCH dpkg-buildflags --get CPPFLAGS
} | sha256sum | cut -c1-16)"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vexa_cloud/static-deps/$ARCH-$STAMP"
if [ -f "$PREFIX/lib/libcurl.a" ] && [ "$(cat "$PREFIX/.recipe" 2>/dev/null)" = "$STAMP" ]; then
  exit 0
fi
if [ -f "$CACHE/lib/libcurl.a" ] && [ "$(cat "$CACHE/.recipe" 2>/dev/null)" = "$STAMP" ]; then
  rm -rf "$PREFIX"
  mkdir -p "$PREFIX"
  cp -a "$CACHE/." "$PREFIX/"
  echo "static-deps: libcurl for $ARCH from the cache $CACHE" >&2
  exit 0
fi

started=$(date +%s)
echo "static-deps: building libcurl from Debian's curl source for $ARCH into $PREFIX (a few minutes)" >&2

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
if [ -n "$added_src" ]; then
  $SUDO rm -f "$added_src"
  added_src=""
fi
dsc="$(ls curl_*.dsc)"
# apt has checked every file against the signed source index, so the
# unchecked-signature warning of dpkg-source says nothing new; it is shown
# only when the unpacking fails.
dpkg-source --skip-patches -x "$dsc" src >unpack.log 2>&1 || { cat unpack.log >&2; exit 1; }
cd src
# Debian builds its OpenSSL flavour from the tree without the two patches
# that switch the TLS back end; so does this.
sed -e 's/#.*//' -e '/^[[:space:]]*$/d' debian/patches/series | while read -r name rest; do
  case "$name" in 90_gnutls.patch | 99_nss.patch) continue ;; esac
  patch -p1 --batch --forward --quiet <"debian/patches/$name"
done
autoreconf -fi >../autoreconf.log 2>&1 || { cat ../autoreconf.log >&2; exit 1; }

export PKG_CONFIG_LIBDIR="/usr/lib/$TRIPLET/pkgconfig:/usr/share/pkgconfig"
CFLAGS="$(DEB_HOST_ARCH=$ARCH dpkg-buildflags --get CFLAGS) -fPIE"
CPPFLAGS="$(DEB_HOST_ARCH=$ARCH dpkg-buildflags --get CPPFLAGS)"
# Everything but HTTP(S), proxies and the resolver stays out: fewer parts to
# load and fewer ways in.
./configure --host="$TRIPLET" --build="$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" \
  CC="$CC" CFLAGS="$CFLAGS" CPPFLAGS="$CPPFLAGS" \
  --prefix="$PREFIX" --libdir="$PREFIX/lib" \
  --disable-shared --enable-static --with-pic --disable-dependency-tracking \
  --with-openssl --enable-ares --disable-threaded-resolver \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
  --enable-http --enable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps \
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
  --disable-unix-sockets --disable-alt-svc --disable-hsts --disable-doh --disable-ntlm-wb \
  --without-zlib --without-brotli --without-zstd --without-libidn2 --without-libpsl \
  --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-libssh --without-libssh2 \
  --without-librtmp --without-gssapi --without-libgsasl >../configure.log 2>&1 ||
  { tail -40 ../configure.log >&2; exit 1; }
make -j"$(nproc)" -C lib >../make.log 2>&1 || { tail -40 ../make.log >&2; exit 1; }
rm -rf "$PREFIX"
make -C lib install >/dev/null
make -C include install >/dev/null
echo "$STAMP" >"$PREFIX/.recipe"
# Into the cache as a whole or not at all.
mkdir -p "$(dirname "$CACHE")"
rm -rf "$CACHE.part"
cp -a "$PREFIX" "$CACHE.part"
rm -rf "$CACHE"
mv "$CACHE.part" "$CACHE"
echo "static-deps: libcurl $(sed -n 's/^Version: //p' "../$dsc") for $ARCH built in $(($(date +%s) - started)) s" >&2
