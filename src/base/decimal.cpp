/*
 * Reads a decimal double with a fixed grammar and a value that does not depend on the locale.
 * readDecimal handles the inf and nan words itself, checks the rest of the text character by
 * character, and only then passes the whole text, sign included, to strtod in a C locale made
 * once. The scan also records whether any mantissa digit was non-zero, so that an underflow to
 * zero can be told apart from a written zero.
 */
#include "base/decimal.h"

#include <locale.h>
#include <stdlib.h>
#if __has_include(<xlocale.h>)
#include <xlocale.h>  // strtod_l where <stdlib.h> does not declare it
#endif

#include <cmath>
#include <cstdlib>

namespace vexa::base {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool equalsNoCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// "nan", or "nan(" letters, digits and underscores ")".
bool isNanWord(std::string_view text) {
  if (text.size() < 3 || !equalsNoCase(text.substr(0, 3), "nan")) return false;
  std::string_view tail = text.substr(3);
  if (tail.empty()) return true;
  if (tail.front() != '(' || tail.back() != ')') return false;
  for (const char c : tail.substr(1, tail.size() - 2)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !isDigit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

double strtodInCLocale(const std::string& text) {
  // The locale is made on the first call and kept for the life of the process; if newlocale fails,
  // plain strtod is used, which follows the process's current locale.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return cLocale ? ::strtod_l(text.c_str(), nullptr, cLocale) : std::strtod(text.c_str(), nullptr);
}

std::expected<double, DecimalFailure> readDecimal(std::string_view text) {
  std::string_view rest = text;
  const bool negative = rest.starts_with('-');
  if (negative) rest.remove_prefix(1);
  if (equalsNoCase(rest, "inf") || equalsNoCase(rest, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (isNanWord(rest)) return std::nan("");

  // The grammar is checked here; the value, correctly rounded as from_chars
  // rounds it, is the C library's strtod on the checked text alone.
  std::size_t at = 0;
  // "0e999" stays a valid zero, while "1e-999" also comes out as zero but has a non-zero digit, so
  // it is reported out of range.
  bool nonZeroDigit = false;
  std::size_t mantissaDigits = 0;
  auto digits = [&] {
    while (at < rest.size() && isDigit(rest[at])) {
      nonZeroDigit = nonZeroDigit || rest[at] != '0';
      ++mantissaDigits;
      ++at;
    }
  };
  digits();
  if (at < rest.size() && rest[at] == '.') {
    ++at;
    digits();
  }
  // Digits before and after the point are counted together, so "5." and ".5" pass, while "." or a
  // lone "-" fails.
  if (mantissaDigits == 0) return std::unexpected(DecimalFailure::Invalid);
  if (at < rest.size() && (rest[at] == 'e' || rest[at] == 'E')) {
    ++at;
    if (at < rest.size() && (rest[at] == '+' || rest[at] == '-')) ++at;
    const std::size_t exponentStart = at;
    while (at < rest.size() && isDigit(rest[at]))
      ++at;
    if (at == exponentStart) return std::unexpected(DecimalFailure::Invalid);
  }
  if (at != rest.size()) return std::unexpected(DecimalFailure::Invalid);

  // The original text, minus sign included, is converted rather than `rest`.
  const double value = strtodInCLocale(std::string(text));
  if (std::isinf(value) || (value == 0 && nonZeroDigit))
    return std::unexpected(DecimalFailure::OutOfRange);
  return value;
}

}  // namespace vexa::base
