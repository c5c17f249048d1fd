#include "access/trust_store.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

namespace vexa::access {

namespace {

// Bundles first: one file is read faster than a directory is searched, and
// every distribution that has a hashed directory also has a bundle.
constexpr std::array<TrustStoreLocation, 10> kWellKnown = {{
    {"/etc/ssl/certs/ca-certificates.crt", false},                 // Debian, Ubuntu, Alpine, Gentoo
    {"/etc/pki/tls/certs/ca-bundle.crt", false},                   // Fedora, RHEL, CentOS
    {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false},  // RHEL 7 and later
    {"/etc/ssl/ca-bundle.pem", false},                             // openSUSE
    {"/etc/ca-certificates/extracted/tls-ca-bundle.pem", false},   // Arch
    {"/etc/ssl/cert.pem", false},                                  // Alpine, Arch, BSDs
    {"/etc/ssl/certs", true},                                      // Debian, Alpine, Arch
    {"/etc/pki/ca-trust/extracted/pem/directory-hash", true},      // Fedora, RHEL 9
    {"/var/lib/ca-certificates/pem", true},                        // openSUSE
    {"/etc/pki/tls/certs", true},                                  // older RHEL, CentOS
}};

bool existsAs(std::string_view path, bool directory) {
  struct stat status {};
  if (::stat(std::string(path).c_str(), &status) != 0) return false;
  return directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode);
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
  return chooseTrustStore(std::getenv("SSL_CERT_FILE"), std::getenv("SSL_CERT_DIR"),
                          wellKnownTrustStores());
}

}  // namespace vexa::access
