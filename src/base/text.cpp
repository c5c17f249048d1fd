#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/hex.h"

namespace vexa::base {

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, char c) {
  return text.find(c) != std::string_view::npos;
}

std::string joinHostPort(std::string_view host, std::int64_t port) {
  const std::string bare(host);
  if (contains(bare, ':')) return "[" + bare + "]:" + std::to_string(port);
  return bare + ":" + std::to_string(port);
}

std::size_t decodeUtf8(std::string_view text, char32_t& cp) {
  if (text.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
    min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

namespace {

bool isWide(char32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0x303e) ||
         (cp >= 0x3041 && cp <= 0x33ff) || (cp >= 0x3400 && cp <= 0x4dbf) ||
         (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0xa000 && cp <= 0xa4cf) ||
         (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
         (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
         (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) ||
         (cp >= 0x20000 && cp <= 0x3fffd);
}

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Everything but letters, marks, numbers, punctuation, symbols and the ASCII
// blank, from the Unicode Character Database (version in the file's header).
constexpr CodeRange kEscapedRanges[] = {
#include "base/unicode_escape_ranges.inc"
};

// Printable in the sense of %q: not in the escaped table.
bool isPrintable(char32_t cp) {
  const auto* end = std::end(kEscapedRanges);
  const auto* range = std::upper_bound(std::begin(kEscapedRanges), end, cp,
                                       [](char32_t c, const CodeRange& r) { return c < r.first; });
  if (range == std::begin(kEscapedRanges)) return true;
  --range;
  return cp > range->last;
}

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += hexDigit(value >> shift);
}

}  // namespace

bool isControlCharacter(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

bool actsOnTerminal(char32_t cp) {
  return isControlCharacter(cp) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

bool hasControlBytes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && isControlCharacter(c)) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0xbf && isControlCharacter(next)) return true;
    }
  }
  return false;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::size_t utf8SequenceLength(std::string_view text) {
  char32_t cp;
  return decodeUtf8(text, cp);
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8SequenceLength(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t codepointCount(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = utf8SequenceLength(text.substr(i));
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

std::size_t displayWidth(std::string_view text) {
  size_t width = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      ++width;
      ++i;
      continue;
    }
    width += isWide(cp) ? 2 : 1;
    i += len;
  }
  return width;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  size_t count = codepointCount(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}

bool hasTerminalControls(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) return true;
    if (actsOnTerminal(cp)) return true;
    i += len;
  }
  return false;
}

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (actsOnTerminal(cp)) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string clipped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Whole characters only: a sequence that would cross the limit is left out.
  std::size_t keep = 0;
  while (keep < limit) {
    const std::size_t length = std::max<std::size_t>(1, utf8SequenceLength(text.substr(keep)));
    if (keep + length > limit) break;
    keep += length;
  }
  std::string out(text.substr(0, keep));
  out += "... [";
  out += std::to_string(text.size() - keep);
  out += " more bytes]";
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text.substr(i), cp);
    if (len == 0) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += hexDigit(b >> 4);
      out += hexDigit(b);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out += hexDigit(cp >> 4);
          out += hexDigit(cp);
        } else if (cp <= 0xffff) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4)
            out += hexDigit(cp >> shift);
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4)
            out += hexDigit(cp >> shift);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace vexa::base
