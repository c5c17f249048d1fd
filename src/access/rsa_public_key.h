#pragma once

#include <openssl/types.h>

#include <expected>
#include <memory>
#include <string_view>

// Reading the knop endpoint's public key. The build-time key generator checks
// the key with this same code that the program later parses it with, so a key
// the program would refuse stops the build instead of the first launch. This
// file therefore uses nothing of the program but OpenSSL.
namespace vexa::access {

struct PublicKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

enum class PublicKeyProblem {
  NoPemBlock,     // nothing that reads as a PEM block
  NotPublicKey,   // the block's content is no SubjectPublicKeyInfo
  TrailingBytes,  // a SubjectPublicKeyInfo with more bytes after it in the block
  NotRsa,         // a public key, but not an RSA one
};

// The first PEM block of `pem`, whatever its type label, as an RSA
// SubjectPublicKeyInfo with nothing after it. OpenSSL's error queue is left as
// the failing call left it, for the caller to report or clear.
std::expected<PublicKey, PublicKeyProblem> readRsaPublicKeyPem(std::string_view pem);

}  // namespace vexa::access
