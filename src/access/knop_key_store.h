#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"

// The knop endpoint's public key as the build stores it: AES-256-CFB ciphertext
// of the PEM text, in hex, split into six pieces joined in declaration order.
// The definitions are generated per program variant by cmake/KnopKey.cmake.
namespace vexa::access::knop_store {
extern const char* const golden;
extern const char* const wooden;
extern const char* const water;
extern const char* const fire;
extern const char* const terra;
extern const char* const life;
extern const char* const key_text;  // 32 characters: the AES-256 key
extern const unsigned char commonIV[16];
extern const std::size_t plaintextSize;  // ciphertext length plus one zero byte
}  // namespace vexa::access::knop_store

namespace vexa::access {

// One stored key, as plain values, so that the deciphering can also be run on
// keys other than the one this build carries.
struct KnopKeyStore {
  std::array<std::string_view, 6> pieces;  // golden, wooden, water, fire, terra, life
  std::string_view keyText;                // the AES key; AES-256 needs 32 bytes
  std::array<unsigned char, 16> iv;
  std::size_t plaintextSize = 0;  // deciphering buffer; grown if shorter than the ciphertext
};

// The key this program was built with.
KnopKeyStore builtinKnopKey();

// Bytes that are wiped before their memory is given back.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size) : bytes_(size, 0) {}
  WipedBytes(WipedBytes&& other) noexcept = default;
  WipedBytes& operator=(WipedBytes&&) = delete;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes();

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// Hex text to bytes, stopping quietly at the first pair that is not two hex
// digits (an odd last digit is dropped).
std::vector<unsigned char> hexDecodePrefix(std::string_view hex);

// Joins the pieces, hex-decodes them and deciphers them with AES-256-CFB
// (128-bit feedback) into a zero-filled buffer of at least plaintextSize
// bytes. Fails with "RsaEncrypt NewCipher Error: NewCipher(N bytes) = ..."
// when no cipher can be made from the key.
base::Result<WipedBytes> decipherKnopKey(const KnopKeyStore& store);

}  // namespace vexa::access
