#pragma once

// One table of hex digits for every layer that reads or writes them.
namespace vexa::base {

// The lower-case digit for the low four bits of `value`.
constexpr char hexDigit(unsigned value) {
  return "0123456789abcdef"[value & 0xf];
}

// The same digit in upper case, as percent-encoding writes it.
constexpr char upperHexDigit(unsigned value) {
  const char digit = hexDigit(value);
  return digit >= 'a' ? static_cast<char>(digit - 'a' + 'A') : digit;
}

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vexa::base
