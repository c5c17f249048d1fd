/*
 * Checks how `chooseTrustStore` picks the CA certificates OpenSSL will load, and what
 * `wellKnownTrustStores` offers as candidates. A non-empty `SSL_CERT_FILE` or `SSL_CERT_DIR` is
 * used as given. Otherwise the first candidate that exists as the expected kind (file or
 * directory) is taken. A directory only counts when it holds an entry named like 8 hex digits, a
 * dot and a digit. Fixtures are written under a `TempDir`, whose `write` returns the full path of
 * the file it created.
 */
#include "access/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace vexa::access {
namespace {

using vexa::testing::TempDir;

TEST(TrustStore, TheEnvironmentWinsElseTheFirstLocationThatExists) {
  TempDir root;
  const std::string bundle = root.write("pki/bundle.pem", "pem");
  const std::string otherBundle = root.write("other/bundle.pem", "pem");
  const std::string hashed = root.path() + "/hashed";
  // A stray non-certificate file does not disqualify the directory; the hash-named entry below is
  // what makes it count.
  root.write("hashed/README", "not a certificate");
  root.write("hashed/5ad8a5d6.0", "pem");
  // What a directory without an index offers OpenSSL: nothing it looks for.
  const std::string unhashed = root.path() + "/unhashed";
  root.write("unhashed/ca-bundle.crt", "pem");
  root.write("unhashed/5ad8a5d6.pem", "pem");
  // Each name misses the pattern in one way: a `.pem` suffix, seven hex digits, a non-hex
  // character, or a dot with no digit after it.
  root.write("unhashed/5ad8a5d.0", "pem");
  root.write("unhashed/5ad8a5dx.0", "pem");
  root.write("unhashed/5ad8a5d6.", "pem");
  // Never written, so it stands for a candidate that does not exist.
  const std::string missing = root.path() + "/missing.pem";

  // The storage behind the views of each candidate list.
  struct Case {
    std::string what;
    // Null stands for an unset variable; the empty-string case shows that empty is treated the
    // same.
    const char* certFile;
    const char* certDir;
    // Each pair is a path and whether a directory is expected there.
    std::vector<std::pair<std::string, bool>> candidates;
    std::string file;
    std::string dir;
  };
  // When either variable is set, the candidates are ignored even though the bundle exists, and the
  // unset one stays empty. When both are unset, exactly one of `file` or `dir` is filled, or
  // neither when nothing qualifies.
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE alone", "/given.pem", nullptr, {{bundle, false}}, "/given.pem", ""},
      {"SSL_CERT_DIR alone", nullptr, "/given", {{bundle, false}}, "", "/given"},
      {"both variables", "/given.pem", "/given", {{bundle, false}}, "/given.pem", "/given"},
      {"empty variables count as unset", "", "", {{bundle, false}}, bundle, ""},
      {"first existing bundle",
       nullptr,
       nullptr,
       {{missing, false}, {bundle, false}, {otherBundle, false}},
       bundle,
       ""},
      {"a directory where a bundle is expected is passed over",
       nullptr,
       nullptr,
       {{hashed, false}, {otherBundle, false}},
       otherBundle,
       ""},
      {"a file where a directory is expected is passed over",
       nullptr,
       nullptr,
       {{bundle, true}, {hashed, true}},
       "",
       hashed},
      {"directory before a later bundle",
       nullptr,
       nullptr,
       {{hashed, true}, {bundle, false}},
       "",
       hashed},
      {"a directory without hash-named links is passed over",
       nullptr,
       nullptr,
       {{unhashed, true}, {bundle, false}},
       bundle,
       ""},
      {"nothing exists", nullptr, nullptr, {{missing, false}, {missing, true}}, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<TrustStoreLocation> candidates;
    for (const auto& [path, directory] : c.candidates)
      candidates.push_back({path, directory});
    const TrustStore store = chooseTrustStore(c.certFile, c.certDir, candidates);
    EXPECT_EQ(store.file, c.file) << c.what;
    EXPECT_EQ(store.dir, c.dir) << c.what;
  }
}

TEST(TrustStore, KnowsTheBundlesOfTheCommonDistributions) {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  // Candidates are split by their directory flag, so each expected path is checked in the list of
  // its own kind.
  for (const TrustStoreLocation& location : wellKnownTrustStores()) {
    (location.directory ? dirs : files).emplace_back(location.path);
  }
  for (const char* expected : {
           "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Alpine
           "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL, CentOS
           "/etc/ssl/ca-bundle.pem",                            // openSUSE
           "/etc/ca-certificates/extracted/tls-ca-bundle.pem",  // Arch
       }) {
    EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected;
  }
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/etc/ssl/certs"), dirs.end());
  // Debian's hashed directory is looked at first: it is what most users
  // have, and the cheapest to use.
  EXPECT_EQ(wellKnownTrustStores().front().path, "/etc/ssl/certs");
  // The first entry must be the directory form, not a bundle file of the same path.
  EXPECT_TRUE(wellKnownTrustStores().front().directory);
}

}  // namespace
}  // namespace vexa::access
