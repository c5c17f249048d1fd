// Build-time generator: PEM public key -> AES-256-CFB ciphertext -> hex ->
// six named pieces, written as a C++ source file.
// Usage: vexa_gen_knop_key PEM_FILE KEY_TEXT IV_HEX OUT_CPP
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/rsa_public_key.h"
#include "base/hex.h"

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "vexa_gen_knop_key: %s\n", why.c_str());
  return 1;
}

bool hexToBytes(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = vexa::base::hexDigitValue(hex[i]);
    int low = vexa::base::hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return true;
}

// The program reads the text back up to its first zero byte, takes the first
// PEM block whatever its label, and wants an RSA SubjectPublicKeyInfo with
// nothing after it. Anything else would only fail at the first launch, so it
// stops the build here instead.
std::string checkPublicKey(const std::string& pem) {
  if (pem.find('\0') != std::string::npos) return "the PEM file contains a zero byte";
  auto key = vexa::access::readRsaPublicKeyPem(pem);
  if (key) return "";
  switch (key.error()) {
    using enum vexa::access::PublicKeyProblem;
    case NoPemBlock:
      return "no PEM block in the public key file";
    case NotPublicKey:
    case TrailingBytes:
      return "the first PEM block is not a SubjectPublicKeyInfo";
    case NotRsa:
      break;
  }
  return "the public key is not an RSA key";
}

// A C++ string literal holding exactly `text`: letters and digits as they
// are, every other byte as a three-digit octal escape (which, unlike \x,
// cannot swallow the character after it).
std::string cppLiteral(const std::string& text) {
  std::string literal = "\"";
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      literal += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      literal += escaped;
    }
  }
  return literal + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: vexa_gen_knop_key PEM_FILE KEY_TEXT IV_HEX OUT_CPP");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::string("cannot read ") + argv[1]);
  std::string key = argv[2];
  std::vector<unsigned char> iv;
  if (key.size() != 32) return fail("key text must be 32 bytes");
  if (!hexToBytes(argv[3], iv) || iv.size() != 16) return fail("IV must be 16 bytes in hex");
  if (std::string problem = checkPublicKey(pem); !problem.empty()) {
    return fail(std::string(argv[1]) + ": " + problem);
  }

  // CFB with 128-bit feedback is a stream mode: the ciphertext is as long as
  // the PEM text, which the deciphering side relies on for its buffer size.
  std::vector<unsigned char> cipher(pem.size() + 16);
  int outLen = 0;
  int finalLen = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok =
      ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), iv.data()) == 1 &&
      EVP_EncryptUpdate(ctx, cipher.data(), &outLen,
                        reinterpret_cast<const unsigned char*>(pem.data()),
                        static_cast<int>(pem.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, cipher.data() + outLen, &finalLen) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("AES-256-CFB encryption failed");
  cipher.resize(static_cast<size_t>(outLen + finalLen));
  if (cipher.size() != pem.size()) return fail("AES-256-CFB changed the length of the text");

  std::string hex;
  for (unsigned char byte : cipher) {
    hex += vexa::base::hexDigit(byte >> 4);
    hex += vexa::base::hexDigit(byte);
  }

  // Five pieces of equal, even length; the last takes the remainder.
  size_t piece = (hex.size() / 6) & ~static_cast<size_t>(1);
  const char* names[] = {"golden", "wooden", "water", "fire", "terra", "life"};
  std::ostringstream src;
  src << "// Generated at build time from the knop public key; do not edit.\n"
      << "#include \"access/knop_key_store.h\"\n\nnamespace vexa::access::knop_store {\n";
  for (int i = 0; i < 6; ++i) {
    size_t start = piece * static_cast<size_t>(i);
    size_t len = i < 5 ? piece : hex.size() - start;
    src << "const char* const " << names[i] << " = \"" << hex.substr(start, len) << "\";\n";
  }
  src << "const char* const key_text = " << cppLiteral(key) << ";\n";
  src << "const unsigned char commonIV[16] = {";
  for (size_t i = 0; i < iv.size(); ++i)
    src << (i ? ", " : "") << static_cast<unsigned>(iv[i]);
  src << "};\n";
  src << "const std::size_t plaintextSize = " << pem.size() + 1 << ";\n";
  src << "}  // namespace vexa::access::knop_store\n";

  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << src.str();
  out.close();
  if (!out) return fail(std::string("cannot write ") + argv[4]);
  return 0;
}
