#pragma once

// Header-only so that the build-time key generator, which links none of the
// program's libraries, reads hex exactly as the program does.
namespace vexa::base {

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vexa::base
