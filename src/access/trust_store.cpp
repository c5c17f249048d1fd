#include "access/trust_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

namespace vexa::access {

namespace {

// Hashed directories first: OpenSSL then reads only the root a server's
// chain names, where a bundle is parsed whole (a distribution's, with some 140
// roots, costs tens of milliseconds). A directory counts only if it holds the
// hash-named links OpenSSL looks roots up by; without them it would verify
// nothing, so the bundles follow.
constexpr std::array<TrustStoreLocation, 10> kWellKnown = {{
    {"/etc/ssl/certs", true},  // Debian, Ubuntu, Alpine, Arch, openSUSE
    {"/etc/pki/ca-trust/extracted/pem/directory-hash", true},      // Fedora, RHEL 9
    {"/var/lib/ca-certificates/pem", true},                        // openSUSE
    {"/etc/ssl/certs/ca-certificates.crt", false},                 // Debian, Ubuntu, Alpine, Gentoo
    {"/etc/pki/tls/certs/ca-bundle.crt", false},                   // Fedora, RHEL, CentOS
    {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false},  // RHEL 7 and later
    {"/etc/ssl/ca-bundle.pem", false},                             // openSUSE
    {"/etc/ca-certificates/extracted/tls-ca-bundle.pem", false},   // Arch
    {"/etc/ssl/cert.pem", false},                                  // macOS, Alpine, Arch, BSDs
    {"/etc/pki/tls/certs", true},                                  // older RHEL, CentOS
}};

// "5ad8a5d6.0": eight hex digits of the subject hash, a dot, a sequence number.
bool isHashName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot != 8 || name.size() == dot + 1) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = i < dot    ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : i == dot ? true
                               : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return true;
}

bool holdsHashLinks(std::string_view path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(std::string(path).c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (isHashName(entry->d_name)) return true;
  }
  return false;
}

bool existsAs(std::string_view path, bool directory) {
  struct stat status {};
  if (::stat(std::string(path).c_str(), &status) != 0) return false;
  return directory ? S_ISDIR(status.st_mode) && holdsHashLinks(path) : S_ISREG(status.st_mode);
}

}  // namespace

std::span<const TrustStoreLocation> wellKnownTrustStores() {
  return kWellKnown;
}

TrustStore chooseTrustStore(const char* certFile, const char* certDir,
                            std::span<const TrustStoreLocation> candidates) {
  TrustStore store;
  if (certFile && *certFile) store.file = certFile;
  if (certDir && *certDir) store.dir = certDir;
  if (!store.file.empty() || !store.dir.empty()) return store;
  for (const TrustStoreLocation& candidate : candidates) {
    if (!existsAs(candidate.path, candidate.directory)) continue;
    (candidate.directory ? store.dir : store.file) = candidate.path;
    break;
  }
  return store;
}

TrustStore findTrustStore() {
  // The environment is read at every request; the well-known locations, a
  // directory listing among them, are looked at once per process.
  const TrustStore given =
      chooseTrustStore(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"), {});
  if (!given.file.empty() || !given.dir.empty()) return given;
  static const TrustStore wellKnown = chooseTrustStore(nullptr, nullptr, wellKnownTrustStores());
  return wellKnown;
}

}  // namespace vexa::access
