// The two quoting forms that put outside text on the terminal: %q in error
// texts and logfmt values in log lines. Neither may let a byte below the
// blank through (%q not DEL either), both must give valid UTF-8, and %q must
// read back as exactly the text it was made from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "base/logger.h"
#include "base/text.h"
#include "fuzz_support.h"

using vexa::fuzz::require;

namespace {

std::optional<char32_t> hexNumber(std::string_view digits) {
  char32_t value = 0;
  for (char c : digits) {
    int digit = vexa::base::hexDigitValue(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// Reads a double-quoted, backslash-escaped text back, written independently
// of the quoting code: \xNN is one byte, \uNNNN and \UNNNNNNNN one code point.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') return std::nullopt;
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    const char e = body[i];
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits) {
      if (body.size() - i - 1 < digits) return std::nullopt;
      auto value = hexNumber(body.substr(i + 1, digits));
      if (!value) return std::nullopt;
      if (e == 'x')
        out += static_cast<char>(*value);
      else
        vexa::base::appendUtf8(out, *value);
      i += digits;
      continue;
    }
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// A byte below the blank, or also DEL when `delToo`.
bool hasControlByte(std::string_view text, bool delToo) {
  for (unsigned char c : text)
    if (c < 0x20 || (delToo && c == 0x7f)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexa::fuzz::bytesOf(data, size);

  const std::string quoted = vexa::base::quote(text);
  require(!hasControlByte(quoted, true), "%q let a control byte through", text);
  require(vexa::base::isValidUtf8(quoted), "%q gave invalid UTF-8", text);
  const auto back = unquote(quoted);
  require(back.has_value(), "%q gave a form that does not read back", quoted);
  require(*back == text, "%q read back as another text", text);

  const std::string value = vexa::base::logfmtValue(text);
  require(!hasControlByte(value, false), "a logfmt value let a control byte through", text);
  require(vexa::base::isValidUtf8(value), "a logfmt value is invalid UTF-8", text);
  if (value != text) {
    // Quoted; for valid UTF-8 nothing is lost on the way.
    auto read = unquote(value);
    require(read.has_value(), "a logfmt value that does not read back", value);
    if (vexa::base::isValidUtf8(text)) require(*read == text, "a logfmt value changed", text);
  }
  return 0;
}
