/*
 * Checks the enciphered public key built into the program and the build step that makes it. The
 * store holds six hex pieces that, joined in order and decoded, decipher with the stored 32-byte
 * key text and common IV to the development PEM. decipherKnopKey and hexDecodePrefix are tested
 * against the builtin store and against stores made by StoreFor. The KnopKeyGenerator tests run
 * the CMake script through encipher and read the generated C++ back with definedAs and
 * unescapeLiteral. They then decipher the result again, or check that bad inputs stop the script
 * with a readable message.
 */
#include "access/knop_key_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "access/knop_test_support.h"
#include "support/run_program.h"

namespace vexa::access {
namespace {

using knoptest::aesCfb;
using knoptest::fixture;
using knoptest::Pkey;
using knoptest::StoreFor;
using testing::sourceDir;

// Concatenates the six stored pieces in their fixed order; only this concatenation, not each piece
// alone, is checked to decipher to the PEM.
std::string joinedPieces() {
  std::string hex;
  for (const char* piece : {knop_store::golden, knop_store::wooden, knop_store::water,
                            knop_store::fire, knop_store::terra, knop_store::life}) {
    hex += piece;
  }
  return hex;
}

// Throws on an odd length, unlike hexDecodePrefix, which drops the last digit. Example: "0aff"
// gives {0x0a, 0xff}.
std::vector<unsigned char> strictHexDecode(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Deciphers the joined pieces with aesCfb directly, without decipherKnopKey, so the stored data is
// checked apart from the code that reads it.
TEST(KnopKeyStore, StoredPiecesDecipherToTheDevelopmentPublicKey) {
  std::string pem = fixture("knop_dev_public.pem");
  std::array<unsigned char, 16> iv;
  // The IV is taken as 16 raw bytes from commonIV, not parsed as hex text.
  std::memcpy(iv.data(), knop_store::commonIV, iv.size());

  std::vector<unsigned char> plain =
      aesCfb(false, knop_store::key_text, iv, strictHexDecode(joinedPieces()));

  EXPECT_EQ(std::string(plain.begin(), plain.end()), pem);
  // plaintextSize is one byte more than the PEM, room for the zero byte that
  // DecipherGivesThePemFollowedByZeros expects after it.
  EXPECT_EQ(knop_store::plaintextSize, pem.size() + 1);
  // 32 bytes is the AES-256 key size; KeyOfTheWrongLengthIsACipherError shows what other lengths
  // give.
  EXPECT_EQ(std::strlen(knop_store::key_text), 32u);
}

TEST(KnopKeyStore, FiveEqualEvenPiecesAndTheLastTakesTheRest) {
  std::string pem = fixture("knop_dev_public.pem");
  const std::vector<std::size_t> lengths = {
      std::strlen(knop_store::golden), std::strlen(knop_store::wooden),
      std::strlen(knop_store::water),  std::strlen(knop_store::fire),
      std::strlen(knop_store::terra),  std::strlen(knop_store::life)};
  // Pieces 1 to 4 must match piece 0 in length, and that length must be even, so no hex pair is
  // split across two pieces.
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(lengths[i], lengths[0]) << "piece " << i;
  EXPECT_EQ(lengths[0] % 2, 0u);
  // The last piece takes what remains, at least one full piece and fewer than 12 extra digits.
  EXPECT_GE(lengths[5], lengths[0]);
  EXPECT_LT(lengths[5], lengths[0] + 12);
  // Two hex digits per byte and no padding, so the hex is exactly twice the PEM length.
  EXPECT_EQ(joinedPieces().size(), 2 * pem.size());
}

TEST(KnopKeyStore, DecipherGivesThePemFollowedByZeros) {
  std::string pem = fixture("knop_dev_public.pem");
  auto plain = decipherKnopKey(builtinKnopKey());
  ASSERT_TRUE(plain) << plain.error().message;
  // The result is plaintextSize bytes long: the PEM and then a zero filling the last byte.
  ASSERT_EQ(plain->size(), knop_store::plaintextSize);
  std::string text(reinterpret_cast<const char*>(plain->data()), plain->size());
  EXPECT_EQ(text, pem + '\0');
}

TEST(KnopKeyStore, BufferNeverShorterThanTheCiphertext) {
  const std::string pem = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  StoreFor made(pem);
  // plaintextSize is set below the PEM length here; the result still holds the whole PEM and
  // nothing more, so the buffer is grown to the ciphertext length.
  made.store().plaintextSize = 4;
  auto plain = decipherKnopKey(made.store());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), plain->size()), pem);
}

TEST(KnopKeyStore, KeyOfTheWrongLengthIsACipherError) {
  struct Case {
    std::string keyText;
    std::string message;
  };
  // Each wrong length gives the same wording with the byte count filled in twice; 0 bytes is
  // rejected like the rest.
  const std::vector<Case> cases = {
      {std::string(16, 'k'),
       "RsaEncrypt NewCipher Error: NewCipher(16 bytes) = invalid AES-256 key size 16"},
      {std::string(33, 'k'),
       "RsaEncrypt NewCipher Error: NewCipher(33 bytes) = invalid AES-256 key size 33"},
      {"", "RsaEncrypt NewCipher Error: NewCipher(0 bytes) = invalid AES-256 key size 0"},
  };
  for (const Case& c : cases) {
    StoreFor made("-----BEGIN PUBLIC KEY-----\n", c.keyText);
    auto plain = decipherKnopKey(made.store());
    ASSERT_FALSE(plain) << c.keyText.size();
    EXPECT_EQ(plain.error().message, c.message);
  }
}

TEST(KnopKeyStore, HexDecodingKeepsWhatCameBeforeABadDigit) {
  struct Case {
    std::string hex;
    std::vector<unsigned char> bytes;
  };
  // hexDecodePrefix keeps the bytes of the whole valid pairs before the first bad one and accepts
  // either letter case.
  const std::vector<Case> cases = {
      {"", {}},           {"00ff7A", {0x00, 0xff, 0x7a}},
      {"0a1", {0x0a}},     // odd last digit dropped
      {"0ag1ff", {0x0a}},  // stops at the pair holding g
      {"0a1gff", {0x0a}},  // ... whichever half is bad
      {"zz00", {}},        // bad from the start
      {"0a 1ff", {0x0a}},  // a blank is bad too
      {"0x10", {}},        // no prefix is understood
  };
  for (const Case& c : cases)
    EXPECT_EQ(hexDecodePrefix(c.hex), c.bytes) << c.hex;
}

TEST(KnopKeyStore, WrongKeyDeciphersToSomethingElse) {
  std::string pem = fixture("knop_dev_public.pem");
  // Another valid 32-byte key still deciphers without error; nothing in the store lets the
  // decipher tell a wrong key, only the bytes differ.
  StoreFor made(pem, "vutsrqponmlkjihgfedcba9876543210");
  auto plain = decipherKnopKey(made.store());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_NE(std::string(reinterpret_cast<const char*>(plain->data()), pem.size()), pem);
}

// The IV passed to the build step as 32 hex digits; PiecesDecipherToThePemText decodes it back to
// 16 bytes.
const char* const kIvHex = "000102030405060708090a0b0c0d0e0f";

// Runs the build's key step as the build does: PEM, key text, IV in hex.
testing::ProgramRun encipher(const std::string& pem, const std::string& keyText,
                             const std::string& ivHex, const std::string& out) {
  // Runs cmake in script mode, each input passed as a -D definition together with the openssl
  // program; callers read exitCode and err.
  return testing::runProgram(
      VEXA_CMAKE_COMMAND,
      {"-DPEM=" + pem, "-DKEY_TEXT=" + keyText, "-DIV=" + ivHex, "-DOPENSSL=" VEXA_OPENSSL_PROGRAM,
       "-DOUT=" + out, "-P", sourceDir() + "/cmake/KnopKey.cmake"});
}

// The bytes a generated C++ literal stands for (letters, digits, \xhh).
std::string unescapeLiteral(const std::string& literal) {
  std::string text;
  // Skips the first and last characters, the quotes, and copies the rest, turning each \xhh into
  // one byte. Example: "a\x41b" in quotes gives aAb.
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    if (literal.compare(i, 2, "\\x") == 0) {
      text += static_cast<char>(std::stoi(literal.substr(i + 2, 2), nullptr, 16));
      // With the loop's ++i this steps over all four characters of the escape.
      i += 3;
    } else {
      text += literal[i];
    }
  }
  return text;
}

// The value of `const char* const NAME = VALUE;` in generated source.
std::string definedAs(const std::string& source, const std::string& name) {
  // Returns the text from after the marker up to the next ';' and newline, quotes included;
  // callers treat fewer than 2 characters as missing.
  const std::string marker = "const char* const " + name + " = ";
  std::size_t start = source.find(marker);
  // A name that is not defined gives an empty string.
  if (start == std::string::npos) return "";
  start += marker.size();
  return source.substr(start, source.find(";\n", start) - start);
}

TEST(KnopKeyGenerator, KeyTextOfAnyBytesSurvivesAsALiteral) {
  testing::TempDir dir;
  const std::string keyText = "a\"b\\c?\?=d\te'f/*g*/hijklmnopqrstu";
  ASSERT_EQ(keyText.size(), 32u);
  auto run = encipher(sourceDir() + "/tests/fixtures/knop_dev_public.pem", keyText, kIvHex,
                      dir.path() + "/out.cpp");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::string generated = knoptest::readFile(dir.path() + "/out.cpp");
  std::string literal = definedAs(generated, "key_text");
  ASSERT_GE(literal.size(), 2u);
  // None of these characters may appear raw between the quotes, so the generator has to write them
  // in \xhh form.
  EXPECT_EQ(literal.substr(1, literal.size() - 2).find_first_of("'?*/\t\""), std::string::npos);
  EXPECT_EQ(unescapeLiteral(literal), keyText);
  // The size line is looked for as this exact text in the generated source.
  EXPECT_NE(generated.find("plaintextSize = 452;"), std::string::npos);
}

// The pieces the step writes decipher to the PEM text, byte for byte, with a
// first block of any label, as the program reads it.
TEST(KnopKeyGenerator, PiecesDecipherToThePemText) {
  testing::TempDir dir;
  std::string pem = fixture("knop_dev_public.pem");
  std::string relabelled = pem;
  // Relabels both lines; 10 is the length of "PUBLIC KEY", replaced right after "BEGIN " or "END
  // ".
  for (const char* end : {"BEGIN ", "END "}) {
    std::size_t at = relabelled.find(std::string(end) + "PUBLIC KEY");
    ASSERT_NE(at, std::string::npos);
    relabelled.replace(at + std::strlen(end), 10, "KNOP KEY");
  }
  const std::string key = "0123456789abcdefghijklmnopqrstuv";
  // The plain and the relabelled PEM go through the same step and must both decipher byte for
  // byte.
  for (const std::string& text : {pem, relabelled}) {
    std::string path = dir.write("key.pem", text);
    auto run = encipher(path, key, kIvHex, dir.path() + "/out.cpp");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string generated = knoptest::readFile(dir.path() + "/out.cpp");
    std::string hex;
    for (const char* name : {"golden", "wooden", "water", "fire", "terra", "life"}) {
      std::string piece = definedAs(generated, name);
      ASSERT_GE(piece.size(), 2u) << name;
      // The quotes of each piece are stripped before joining.
      hex += piece.substr(1, piece.size() - 2);
    }
    std::array<unsigned char, 16> iv{};
    std::vector<unsigned char> ivBytes = strictHexDecode(kIvHex);
    std::copy(ivBytes.begin(), ivBytes.end(), iv.begin());
    // Unlike the builtin store, the generated pieces decipher to the text alone, with no zero byte
    // after it.
    EXPECT_EQ(aesCfb(false, key, iv, strictHexDecode(hex)),
              std::vector<unsigned char>(text.begin(), text.end()));
  }
}

// The same public key's block with two more DER bytes after the key.
std::string withBytesAfterTheKey(const std::string& pem) {
  // Parses the PEM, re-encodes the key as DER, appends 0x05 0x00 and wraps the base64 in 64-column
  // lines; an empty string if the PEM does not parse or encode.
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Pkey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return "";
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) return "";
  std::vector<unsigned char> bytes(der, der + length);
  OPENSSL_free(der);
  bytes.push_back(0x05);
  bytes.push_back(0x00);
  // EVP_EncodeBlock writes 4 characters for each 3 bytes, rounded up, plus a terminating zero,
  // hence the extra place; the resize drops it. Example: 5 bytes reserve 4*((5+2)/3)+1 = 9 places
  // and the call returns 8.
  std::string base64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  base64.resize(
      static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                               bytes.data(), static_cast<int>(bytes.size()))));
  std::string block = "-----BEGIN PUBLIC KEY-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64)
    block += base64.substr(at, 64) + "\n";
  return block + "-----END PUBLIC KEY-----\n";
}

TEST(KnopKeyGenerator, RefusesWhatTheProgramCouldNotUse) {
  testing::TempDir dir;
  const std::string pem = sourceDir() + "/tests/fixtures/knop_dev_public.pem";
  const std::string key = "0123456789abcdefghijklmnopqrstuv";
  // A fresh P-256 key written as a public-key PEM gives a well-formed block that is not RSA.
  Pkey ecKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_TRUE(ecKey);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), ecKey.get()), 1);
  char* ecData = nullptr;
  long ecSize = BIO_get_mem_data(bio.get(), &ecData);
  std::string ecPem = dir.write("ec.pem", std::string(ecData, static_cast<std::size_t>(ecSize)));
  std::string text = dir.write("text.pem", "no key here\n");
  std::string privatePem = sourceDir() + "/tests/fixtures/knop_dev_private.pem";
  std::string goodText = fixture("knop_dev_public.pem");
  std::string trailing = dir.write("trailing.pem", withBytesAfterTheKey(goodText));
  // The valid PEM followed by one zero byte.
  std::string zero = dir.write("zero.pem", goodText + std::string(1, '\0'));

  struct Case {
    std::string pem;
    std::string key;
    std::string iv;
    std::string message;
  };
  // The private key fixture and the trailing-bytes file fail alike as not SubjectPublicKeyInfo;
  // the IV must be exactly 32 hex digits, with no 0x prefix.
  const std::vector<Case> cases = {
      {ecPem, key, kIvHex, "the public key is not an RSA key"},
      {text, key, kIvHex, "no PEM block in the public key file"},
      {privatePem, key, kIvHex, "the first PEM block is not a SubjectPublicKeyInfo"},
      {trailing, key, kIvHex, "the first PEM block is not a SubjectPublicKeyInfo"},
      {zero, key, kIvHex, "the PEM file contains a zero byte"},
      {pem, key.substr(1), kIvHex, "key text must be 32 bytes"},
      {pem, key, "0x0102030405060708090a0b0c0d0e0f", "IV must be 16 bytes in hex"},
      {pem, key, "0001", "IV must be 16 bytes in hex"},
      {dir.path() + "/missing.pem", key, kIvHex, "cannot read"},
  };
  for (const Case& c : cases) {
    auto run = encipher(c.pem, c.key, c.iv, dir.path() + "/out.cpp");
    EXPECT_NE(run.exitCode, 0) << c.message;
    // CMake wraps its messages; the words are what count.
    std::string words;
    // Collapses each run of spaces and newlines into one space and drops leading ones, so "a\n  b"
    // becomes "a b"; tabs and all other characters stay.
    for (char ch : run.err) {
      const bool blank = ch == ' ' || ch == '\n';
      if (!blank)
        words += ch;
      else if (!words.empty() && words.back() != ' ')
        words += ' ';
    }
    EXPECT_THAT(words, ::testing::HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace vexa::access
