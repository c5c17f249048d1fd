#pragma once

#include <expected>
#include <string>
#include <string_view>

// Decimal numbers read alike whichever C++ library the program is built
// with (libc++ has no std::from_chars for double).
namespace vexa::base {

enum class DecimalFailure { Invalid, OutOfRange };

// `text` read as std::from_chars reads a double in its general format, and
// to the same value: an optional minus sign, digits with an optional point
// (at least one digit), an optional exponent (e or E, an optional sign,
// digits); or "inf", "infinity" (any case, giving an infinity) or "nan" with
// an optional parenthesised tail (giving a NaN). Nothing else, not even a
// blank, may come before or after. A finite number too large for a double,
// or one whose digits are not all zero but that comes out as zero, is out
// of range.
std::expected<double, DecimalFailure> readDecimal(std::string_view text);

// strtod(3) in the C locale, whatever the process's locale says about the
// decimal point.
double strtodInCLocale(const std::string& text);

}  // namespace vexa::base
