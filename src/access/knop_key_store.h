#pragma once

#include <cstddef>

// The knop endpoint's public key as the build stores it: AES-256-CFB ciphertext
// of the PEM text, in hex, split into six pieces joined in declaration order.
namespace vexa::access::knop_store {
extern const char* const golden;
extern const char* const wooden;
extern const char* const water;
extern const char* const fire;
extern const char* const terra;
extern const char* const life;
extern const char* const key_text;       // 32 characters: the AES-256 key
extern const unsigned char commonIV[16];
extern const std::size_t plaintextSize;  // ciphertext length plus one zero byte
}  // namespace vexa::access::knop_store
