#include "access/knop_key_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "access/openssl_error.h"
#include "base/hex.h"

namespace vexa::access {

namespace {

constexpr std::size_t kAes256KeySize = 32;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

KnopKeyStore builtinKnopKey() {
  KnopKeyStore store;
  store.pieces = {knop_store::golden, knop_store::wooden, knop_store::water,
                  knop_store::fire,   knop_store::terra,  knop_store::life};
  store.keyText = knop_store::key_text;
  std::copy(std::begin(knop_store::commonIV), std::end(knop_store::commonIV), store.iv.begin());
  store.plaintextSize = knop_store::plaintextSize;
  return store;
}

WipedBytes::~WipedBytes() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::vector<unsigned char> hexDecodePrefix(std::string_view hex) {
  std::vector<unsigned char> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int high = base::hexDigitValue(hex[i]);
    int low = base::hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return bytes;
}

base::Result<WipedBytes> decipherKnopKey(const KnopKeyStore& store) {
  auto cipherError = [&](std::string_view why) {
    return base::fail("RsaEncrypt NewCipher Error: NewCipher(" +
                      std::to_string(store.keyText.size()) + " bytes) = " + std::string(why));
  };
  // The cipher reads exactly 32 key bytes, so a key of any other length would
  // silently be cut or over-read: refuse it instead.
  if (store.keyText.size() != kAes256KeySize) {
    return cipherError("invalid AES-256 key size " + std::to_string(store.keyText.size()));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr,
                                 reinterpret_cast<const unsigned char*>(store.keyText.data()),
                                 store.iv.data()) != 1) {
    return cipherError(takeOpensslError("cannot set up the AES-256 cipher"));
  }

  std::string hex;
  for (std::string_view piece : store.pieces)
    hex += piece;
  std::vector<unsigned char> ciphertext = hexDecodePrefix(hex);
  if (ciphertext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::fail("RsaEncrypt Decipher Error: stored key too long");
  }

  // CFB is a stream mode: the plaintext is exactly as long as the ciphertext,
  // and the zero bytes after it end the PEM text.
  WipedBytes plain(std::max(store.plaintextSize, ciphertext.size()));
  int written = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    return base::fail("RsaEncrypt Decipher Error: " +
                      takeOpensslError("AES-256-CFB deciphering failed"));
  }
  return plain;
}

}  // namespace vexa::access
