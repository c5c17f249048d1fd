/*
 * Parses the knop endpoint's public key from PEM text with OpenSSL. The first PEM block is read
 * whatever its label, and its DER content is decoded as a SubjectPublicKeyInfo. The key is
 * accepted only if that structure used every byte and is RSA. The buffers OpenSSL hands back are
 * owned by unique_ptrs that free them with OpenSSL's own functions.
 */
#include "access/rsa_public_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>

namespace vexa::access {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpensslFree {
  void operator()(void* memory) const { OPENSSL_free(memory); }
};

}  // namespace

void PublicKeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

std::expected<PublicKey, PublicKeyProblem> readRsaPublicKeyPem(std::string_view pem) {
  // BIO_new_mem_buf takes an int length, so a longer text could not be passed whole.
  if (pem.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(PublicKeyProblem::NoPemBlock);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawDer = nullptr;
  long derLength = 0;
  // A failed BIO allocation is reported as if no block had been found.
  int found = bio ? PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawDer, &derLength) : 0;
  std::unique_ptr<char, OpensslFree> name(rawName);
  std::unique_ptr<char, OpensslFree> header(rawHeader);
  std::unique_ptr<unsigned char, OpensslFree> der(rawDer);
  if (found != 1) return std::unexpected(PublicKeyProblem::NoPemBlock);

  const unsigned char* cursor = der.get();
  PublicKey key(d2i_PUBKEY(nullptr, &cursor, derLength));
  if (!key) return std::unexpected(PublicKeyProblem::NotPublicKey);
  // d2i_PUBKEY stops after the structure; anything after it means the block
  // is not one public key.
  if (cursor != der.get() + derLength) return std::unexpected(PublicKeyProblem::TrailingBytes);
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) return std::unexpected(PublicKeyProblem::NotRsa);
  return key;
}

}  // namespace vexa::access
