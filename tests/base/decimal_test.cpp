/*
 * Tests readDecimal against std::from_chars on the same text: both must accept the same inputs,
 * give the same double bit for bit (any NaN for a NaN), and fail with the same DecimalFailure.
 * byFromChars puts from_chars into readDecimal's result form; expectSame compares the two for one
 * text. One test feeds hand-picked words at the edges of the grammar, the other 20000 random ones.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace vexa::base {
namespace {

// What the reader must agree with: std::from_chars of this build's own C++
// library (libstdc++ here, whose from_chars reads doubles; libc++'s does not).
std::expected<double, DecimalFailure> byFromChars(const std::string& text) {
  double value = 0;
  const auto [stop, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out of range counts only when from_chars took the whole text; a range error with text left
  // over falls to the next check and is Invalid.
  if (code == std::errc::result_out_of_range && stop == text.data() + text.size())
    return std::unexpected(DecimalFailure::OutOfRange);
  if (code != std::errc() || stop != text.data() + text.size())
    return std::unexpected(DecimalFailure::Invalid);
  return value;
}

void expectSame(const std::string& text) {
  const auto expected = byFromChars(text);
  const auto got = readDecimal(text);
  // ASSERT, so a disagreement on success stops before error() or the value is read from the wrong
  // side.
  ASSERT_EQ(got.has_value(), expected.has_value()) << '"' << text << '"';
  if (!expected) {
    EXPECT_EQ(got.error(), expected.error()) << '"' << text << '"';
  } else if (std::isnan(*expected)) {
    EXPECT_TRUE(std::isnan(*got)) << '"' << text << '"';
  } else {
    // Bit for bit: the same double, the sign of a zero included.
    EXPECT_EQ(std::signbit(*got), std::signbit(*expected)) << '"' << text << '"';
    EXPECT_EQ(*got, *expected) << '"' << text << '"';
  }
}

TEST(ReadDecimal, AgreesWithFromCharsOnTheEdgesOfTheGrammar) {
  // Signs, missing integer or fraction digits, exponents, values past int64 and double limits,
  // subnormals and underflow, zero with huge exponents, inf and nan spellings, and text just
  // outside the grammar: lone signs and points, a plus, blanks, hex, a comma, a full-width digit,
  // separators, long mantissas.
  const std::vector<std::string> words = {
      "0",
      "-0",
      "30",
      "2.9",
      "-2.9",
      "1e3",
      "1E3",
      "1e+3",
      "1e-3",
      ".5",
      "3.",
      "-.5",
      "007",
      "9.2e18",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775809",
      "2.9999999999999999999",
      "0.1",
      "1e308",
      "1.7976931348623157e308",
      "1.8e308",
      "1e400",
      "-1e400",
      "4.9e-324",
      "2e-324",
      "1e-400",
      "-1e-400",
      "0e999999",
      "0.000e-99999999999",
      "1e99999999999999999999",
      "inf",
      "INF",
      "-inf",
      "infinity",
      "Infinity",
      "infin",
      "nan",
      "NaN",
      "-nan",
      "nan(123)",
      "nan(a_b)",
      "nan(",
      "nan()",
      "nan(-)",
      "",
      "-",
      ".",
      "-.",
      "e5",
      ".e5",
      "1e",
      "1e+",
      "1e-",
      "1.2.3",
      "1..2",
      "--3",
      "+3",
      "-+3",
      " 5",
      "5 ",
      "0x10",
      "1f",
      "1,5",
      "１",
      "1_000",
      "12345678901234567890123456789012345678901234567890",
      "0.00000000000000000000000000000000000000000000000000000001"};
  for (const std::string& word : words)
    expectSame(word);
}

// Random words of the grammar and just outside it: digits, points, signs,
// exponents, in any order and length.
TEST(ReadDecimal, AgreesWithFromCharsOnRandomWords) {
  // A fixed seed of 19 gives the same words each run, so a failure repeats.
  std::mt19937 random(19);
  // Digits appear four times over, 40 of the 45 characters, so most words are mostly digits with a
  // few points, exponents and signs.
  const std::string alphabet = "0123456789012345678901234567890123456789.eE+-";
  for (int round = 0; round < 20000; ++round) {
    std::string word;
    // Lengths from 0 to 23, the empty word included.
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i)
      word += alphabet[random() % alphabet.size()];
    expectSame(word);
  }
}

}  // namespace
}  // namespace vexa::base
