/*
 * Helpers that do their own OpenSSL work, apart from the code under test. StoreFor runs a PEM text
 * through aesCfb, turns the result into hex with toHex and cuts it into the six pieces of a
 * KnopKeyStore, all under the fixed kTestKeyText and kTestIv. devPrivateKey and oaepDecrypt are
 * used as a pair: the key from the first is passed as a raw pointer to the second, so the Pkey
 * must outlive the decryption. readFile and fixture load the PEM texts that both paths start from.
 */
#pragma once

// OpenSSL done independently of the code under test: reading the fixtures,
// enciphering a PEM text into a key store, and decrypting with the private key.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "access/knop_key_store.h"
#include "support/run_program.h"

namespace vexa::access::knoptest {

// Opens in binary mode so the bytes come back unchanged, and throws instead of returning an empty
// string when the file cannot be opened.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Resolves the name against the source tree's fixtures directory, wherever the test binary runs
// from.
inline std::string fixture(const std::string& name) {
  return readFile(testing::sourceDir() + "/tests/fixtures/" + name);
}

inline std::string toHex(const std::vector<unsigned char>& bytes) {
  // Lower-case and two characters per byte, high nibble first; for example, 0x3c becomes "3c".
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
  }
  return hex;
}

// AES-256-CFB with 128-bit feedback in either direction.
inline std::vector<unsigned char> aesCfb(bool encrypt, std::string_view key,
                                         const std::array<unsigned char, 16>& iv,
                                         const std::vector<unsigned char>& input) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  // CFB is a stream mode, so the output is as long as the input; the extra 16 bytes only leave
  // room for the final call.
  std::vector<unsigned char> out(input.size() + 16);
  int len = 0;
  int finalLen = 0;
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  // The key length is checked before OpenSSL reads 32 bytes from the view, so a short key throws
  // rather than being read past its end.
  if (key.size() != 32 ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cfb128(), nullptr, keyBytes, iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(input.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &finalLen) != 1) {
    throw std::runtime_error("AES-256-CFB failed in the test");
  }
  // len plus finalLen is the real output length, which here equals the input length.
  out.resize(static_cast<std::size_t>(len + finalLen));
  return out;
}

inline constexpr std::string_view kTestKeyText = "0123456789abcdefghijklmnopqrstuv";
inline constexpr std::array<unsigned char, 16> kTestIv = {1, 2,  3,  4,  5,  6,  7,  8,
                                                          9, 10, 11, 12, 13, 14, 15, 16};

// A key store holding `pem`, enciphered and split the way the build does it.
class StoreFor {
 public:
  // The pieces are always enciphered under kTestKeyText; `keyText` is the key
  // the store hands to the deciphering, so a different one shows a wrong key.
  explicit StoreFor(std::string_view pem, std::string_view keyText = kTestKeyText) {
    hex_ = toHex(aesCfb(true, kTestKeyText, kTestIv, {pem.begin(), pem.end()}));
    // The piece length is rounded down to an even number so that no hex pair is split between
    // pieces. For a 2000-character text: 2000 / 6 = 333, which rounds down to 332, so pieces 0 to
    // 4 take 332 characters each and the last piece takes the remaining 340.
    std::size_t piece = (hex_.size() / 6) & ~std::size_t{1};
    std::string_view all(hex_);
    for (std::size_t i = 0; i < 6; ++i) {
      std::size_t start = piece * i;
      store_.pieces[i] = i < 5 ? all.substr(start, piece) : all.substr(start);
    }
    // The store is filled from hex_ and keyText_, which live as long as this object; copying is
    // disabled.
    keyText_ = std::string(keyText);
    store_.keyText = keyText_;
    store_.iv = kTestIv;
    store_.plaintextSize = pem.size() + 1;
  }
  StoreFor(const StoreFor&) = delete;
  StoreFor& operator=(const StoreFor&) = delete;

  const KnopKeyStore& store() const { return store_; }
  KnopKeyStore& store() { return store_; }

 private:
  std::string hex_;
  std::string keyText_;
  KnopKeyStore store_;
};

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline Pkey devPrivateKey() {
  std::string pem = fixture("knop_dev_private.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // No password callback is given, so the fixture must hold an unencrypted key, otherwise this
  // yields null and the helper throws.
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot read the development private key");
  return key;
}

// RSA-OAEP with SHA-1 and MGF1-SHA-1; throws when the ciphertext does not open.
inline std::string oaepDecrypt(EVP_PKEY* key, const std::vector<unsigned char>& ciphertext) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), &EVP_PKEY_CTX_free);
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) != 1) {
    throw std::runtime_error("cannot set up OAEP decryption");
  }
  std::string plain(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &size,
                       ciphertext.data(), ciphertext.size()) != 1) {
    throw std::runtime_error("OAEP decryption failed");
  }
  // The second call replaces size with the true plaintext length, which can be shorter than the
  // first estimate.
  plain.resize(size);
  return plain;
}

}  // namespace vexa::access::knoptest
