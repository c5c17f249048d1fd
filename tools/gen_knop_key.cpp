// Build-time generator: PEM public key -> AES-256-CFB ciphertext -> hex ->
// six named pieces, written as a C++ source file.
// Usage: vexa_gen_knop_key PEM_FILE KEY_TEXT IV_HEX OUT_CPP
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "vexa_gen_knop_key: %s\n", why.c_str());
  return 1;
}

bool hexToBytes(const std::string& hex, std::vector<unsigned char>& out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
    out.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: vexa_gen_knop_key PEM_FILE KEY_TEXT IV_HEX OUT_CPP");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(std::string("cannot read ") + argv[1]);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string key = argv[2];
  std::vector<unsigned char> iv;
  if (key.size() != 32) return fail("key text must be 32 characters");
  if (!hexToBytes(argv[3], iv) || iv.size() != 16) return fail("IV must be 16 bytes in hex");

  // CFB with 128-bit feedback is a stream mode: the ciphertext is as long as
  // the PEM text, which the deciphering side relies on for its buffer size.
  std::vector<unsigned char> cipher(pem.size() + 16);
  int outLen = 0;
  int finalLen = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx, cipher.data(), &outLen,
                              reinterpret_cast<const unsigned char*>(pem.data()),
                              static_cast<int>(pem.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, cipher.data() + outLen, &finalLen) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("AES-256-CFB encryption failed");
  cipher.resize(static_cast<size_t>(outLen + finalLen));

  std::string hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned char byte : cipher) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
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
  src << "const char* const key_text = \"" << key << "\";\n";
  src << "const unsigned char commonIV[16] = {";
  for (size_t i = 0; i < iv.size(); ++i) src << (i ? ", " : "") << static_cast<unsigned>(iv[i]);
  src << "};\n";
  src << "const std::size_t plaintextSize = " << pem.size() + 1 << ";\n";
  src << "}  // namespace vexa::access::knop_store\n";

  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << src.str();
  if (!out) return fail(std::string("cannot write ") + argv[4]);
  return 0;
}
