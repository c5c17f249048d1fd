#pragma once

// Fuzz build only, included ahead of the command-line parser. LLVM's C++ library
// before version 17 has no floating-point std::from_chars, which the program
// uses to read numbers from the command line. This stands in for it: the C
// library's strtod in the C locale, held to from_chars' own grammar (no
// leading blank, no plus sign, no hexadecimal form; an incomplete exponent is
// not part of the number) and to its results (an out-of-range value leaves
// the target as it was).
#include <charconv>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

_LIBCPP_BEGIN_NAMESPACE_STD

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const char* p = first;
  if (p != last && *p == '-') ++p;
  if (p == last) return {first, errc::invalid_argument};

  const char* stop = p;
  bool digits = false;
  while (stop != last && isDigit(*stop)) {
    ++stop;
    digits = true;
  }
  if (stop != last && *stop == '.') {
    ++stop;
    while (stop != last && isDigit(*stop)) {
      ++stop;
      digits = true;
    }
  }
  std::string text;
  if (digits) {
    if (stop != last && (*stop == 'e' || *stop == 'E')) {
      const char* e = stop + 1;
      if (e != last && (*e == '+' || *e == '-')) ++e;
      if (e != last && isDigit(*e)) {
        while (e != last && isDigit(*e))
          ++e;
        stop = e;
      }
    }
    text.assign(first, stop);
  } else if (*p == 'i' || *p == 'I' || *p == 'n' || *p == 'N') {
    text.assign(first, last);  // inf, infinity, nan, nan(...): strtod's own forms
  } else {
    return {first, errc::invalid_argument};
  }
  errno = 0;
  char* end = nullptr;
  double read = strtod_l(text.c_str(), &end, cLocale);
  if (end == text.c_str()) return {first, errc::invalid_argument};
  stop = first + (end - text.c_str());
  if (errno == ERANGE) return {stop, errc::result_out_of_range};
  value = read;
  return {stop, errc{}};
}

_LIBCPP_END_NAMESPACE_STD

#endif
