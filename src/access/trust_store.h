#pragma once

#include <span>
#include <string>
#include <string_view>

// Which certificates the HTTPS client trusts. Verification is never switched
// off; this only decides where the roots are read from.
namespace vexa::access {

// A CA bundle file, a hashed certificate directory, or both; both empty means
// the HTTPS library's own built-in location.
struct TrustStore {
  std::string file;
  std::string dir;
};

struct TrustStoreLocation {
  std::string_view path;
  bool directory = false;
};

// The hashed directories, then the bundles, that the common distributions
// ship: Debian/Ubuntu, Fedora/RHEL/CentOS, openSUSE, Alpine and Arch.
std::span<const TrustStoreLocation> wellKnownTrustStores();

// SSL_CERT_FILE and SSL_CERT_DIR (either given and non-empty) win outright, as
// in OpenSSL's own tools; else the first of `candidates` that exists with the
// right type, a directory only if it holds hash-named certificate links.
TrustStore chooseTrustStore(const char* certFile, const char* certDir,
                            std::span<const TrustStoreLocation> candidates);

// chooseTrustStore with this process's environment and the well-known list.
TrustStore findTrustStore();

}  // namespace vexa::access
