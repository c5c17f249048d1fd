#include "access/json_decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/decimal.h"
#include "base/hex.h"
#include "base/text.h"

namespace vexa::access {

namespace {

// Deeper nesting than this is refused as a syntax error, so that no answer can
// exhaust memory or the stack of a later walk.
constexpr std::size_t kMaxDepth = 10000;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The syntax check: one pass over the text with an explicit stack of open
// containers. Every `return` of an offset names the byte that was read last.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view text) : s_(text), n_(text.size()) {}

  std::optional<std::int64_t> run() {
    bool needValue = true;
    while (true) {
      if (needValue) {
        skipBlanks();
        if (i_ >= n_) return end();
        char c = s_[i_];
        if (c == '{' || c == '[') {
          stack_.push_back(c);
          if (stack_.size() > kMaxDepth) return at(i_);
          ++i_;
          skipBlanks();
          if (i_ >= n_) return end();
          if (s_[i_] == (c == '{' ? '}' : ']')) {
            stack_.pop_back();
            ++i_;
            needValue = false;
          } else if (c == '{') {
            if (auto error = key()) return error;
          }
          continue;
        }
        if (auto error = scalar()) return error;
        needValue = false;
        continue;
      }
      skipBlanks();
      if (stack_.empty()) return i_ < n_ ? at(i_) : std::nullopt;
      if (i_ >= n_) return end();
      char c = s_[i_];
      char close = stack_.back() == '{' ? '}' : ']';
      if (c == close) {
        stack_.pop_back();
        ++i_;
      } else if (c == ',') {
        ++i_;
        if (stack_.back() == '{') {
          skipBlanks();
          if (i_ >= n_) return end();
          if (auto error = key()) return error;
        }
        needValue = true;
      } else {
        return at(i_);
      }
    }
  }

 private:
  std::optional<std::int64_t> at(std::size_t index) const {
    return static_cast<std::int64_t>(index) + 1;
  }
  std::optional<std::int64_t> end() const { return static_cast<std::int64_t>(n_); }

  void skipBlanks() {
    while (i_ < n_ && isJsonBlank(s_[i_]))
      ++i_;
  }

  // An object key and its colon; the cursor is at the key's first byte.
  std::optional<std::int64_t> key() {
    if (s_[i_] != '"') return at(i_);
    if (auto error = string()) return error;
    skipBlanks();
    if (i_ >= n_) return end();
    if (s_[i_] != ':') return at(i_);
    ++i_;
    return std::nullopt;
  }

  std::optional<std::int64_t> scalar() {
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return at(i_);
  }

  std::optional<std::int64_t> literal(std::string_view word) {
    for (char expected : word) {
      if (i_ >= n_) return end();
      if (s_[i_] != expected) return at(i_);
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> digits() {
    if (i_ >= n_) return end();
    if (!isDigit(s_[i_])) return at(i_);
    while (i_ < n_ && isDigit(s_[i_]))
      ++i_;
    return std::nullopt;
  }

  std::optional<std::int64_t> number() {
    if (s_[i_] == '-') ++i_;
    if (i_ >= n_) return end();
    if (s_[i_] == '0') {
      ++i_;
    } else if (auto error = digits()) {
      return error;
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (auto error = digits()) return error;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto error = digits()) return error;
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> string() {
    ++i_;  // the opening quote
    while (i_ < n_) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return at(i_);
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= n_) return end();
      switch (s_[i_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= n_) return end();
            if (base::hexDigitValue(s_[i_]) < 0) return at(i_);
          }
          break;
        default:
          return at(i_);
      }
    }
    return end();
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::vector<char> stack_;
};

constexpr char32_t kReplacement = 0xfffd;

// A key folded so that two keys fold alike exactly when they are equal without
// regard to case: ASCII letters in lower case, and the two non-ASCII letters
// that fold together with ASCII ones (KELVIN SIGN with k, LONG S with s).
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(i).starts_with("\xe2\x84\xaa")) {
      out += 'k';
      i += 2;
    } else if (key.substr(i).starts_with("\xc5\xbf")) {
      out += 's';
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<JsonDecoder, std::int64_t> checkJson(std::string_view text) {
  if (auto offset = SyntaxCheck(text).run()) return std::unexpected(*offset);
  return JsonDecoder(text);
}

bool jsonKeyMatches(std::string_view key, std::string_view field) {
  return foldKey(key) == foldKey(field);
}

std::optional<std::string> decodeJsonString(std::string_view literal) {
  if (literal.empty() || literal.front() != '"') return std::nullopt;
  auto checked = checkJson(literal);
  if (!checked || isJsonBlank(literal.back())) return std::nullopt;
  std::string out;
  checked->string(out);
  return out;
}

void JsonDecoder::skipBlanks() {
  while (pos_ < text_.size() && isJsonBlank(text_[pos_]))
    ++pos_;
}

char JsonDecoder::peek() {
  skipBlanks();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonDecoder::atArray() {
  return peek() == '[';
}

bool JsonDecoder::takeNull() {
  if (peek() != 'n') return false;
  pos_ += 4;
  return true;
}

void JsonDecoder::mismatch() {
  shapeError_ = true;
  skipValue();
}

void JsonDecoder::skipValue() {
  char c = peek();
  if (c == '"') {
    readString();
    return;
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    do {
      char d = text_[pos_];
      if (d == '"') {
        readString();
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++pos_;
    } while (depth > 0);
    return;
  }
  while (pos_ < text_.size() && !isJsonBlank(text_[pos_]) && text_[pos_] != ',' &&
         text_[pos_] != '}' && text_[pos_] != ']')
    ++pos_;
}

std::string JsonDecoder::readString() {
  std::string out;
  ++pos_;  // the opening quote
  auto hex4 = [&](std::size_t at) {
    char32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k)
      value = value * 16 + static_cast<char32_t>(base::hexDigitValue(text_[at + k]));
    return value;
  };
  while (true) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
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
        case 'u': {
          char32_t cp = hex4(pos_);
          pos_ += 4;
          if (cp >= 0xd800 && cp <= 0xdfff) {
            bool pairs = cp <= 0xdbff && text_.substr(pos_).starts_with("\\u");
            char32_t low = pairs ? hex4(pos_ + 2) : 0;
            if (pairs && low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              pos_ += 6;
            } else {
              cp = kReplacement;
            }
          }
          base::appendUtf8(out, cp);
          break;
        }
        default:
          out += e;
          break;  // the quote, backslash and slash stand for themselves
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    std::size_t length = base::utf8SequenceLength(text_.substr(pos_));
    if (length == 0) {
      base::appendUtf8(out, kReplacement);
      ++pos_;
    } else {
      out.append(text_.substr(pos_, length));
      pos_ += length;
    }
  }
}

std::string_view JsonDecoder::readNumber() {
  std::size_t start = pos_;
  while (pos_ < text_.size() && !isJsonBlank(text_[pos_]) && text_[pos_] != ',' &&
         text_[pos_] != '}' && text_[pos_] != ']')
    ++pos_;
  return text_.substr(start, pos_ - start);
}

void JsonDecoder::string(std::string& out) {
  if (takeNull()) return;
  if (peek() != '"') {
    mismatch();
    return;
  }
  out = readString();
}

void JsonDecoder::integer(std::int64_t& out) {
  if (takeNull()) return;
  char c = peek();
  if (c != '-' && !isDigit(c)) {
    mismatch();
    return;
  }
  std::string_view digits = readNumber();
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    shapeError_ = true;  // a fraction, an exponent, or out of range
    return;
  }
  out = value;
}

void JsonDecoder::number(double& out) {
  if (takeNull()) return;
  char c = peek();
  if (c != '-' && !isDigit(c)) {
    mismatch();
    return;
  }
  std::string digits(readNumber());
  // Parsed in the C locale, whatever the process's locale says about the point.
  double value = base::strtodInCLocale(digits);
  if (std::isinf(value)) {
    shapeError_ = true;
    return;
  }
  out = value;
}

void JsonDecoder::object(const std::vector<JsonField>& fields) {
  if (takeNull()) return;
  if (peek() != '{') {
    mismatch();
    return;
  }
  ++pos_;
  if (peek() == '}') {
    ++pos_;
    return;
  }
  while (true) {
    peek();
    std::string key = readString();
    peek();
    ++pos_;  // the colon
    const JsonField* chosen = nullptr;
    for (const auto& field : fields) {
      if (field.key == key) {
        chosen = &field;
        break;
      }
    }
    if (!chosen) {
      for (const auto& field : fields) {
        if (jsonKeyMatches(key, field.key)) {
          chosen = &field;
          break;
        }
      }
    }
    if (chosen) {
      chosen->decode(*this);
    } else {
      skipValue();
    }
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    ++pos_;  // the closing brace
    return;
  }
}

void JsonDecoder::array(const std::function<void(JsonDecoder&)>& element) {
  if (peek() != '[') {
    mismatch();
    return;
  }
  ++pos_;
  if (peek() == ']') {
    ++pos_;
    return;
  }
  while (true) {
    element(*this);
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    ++pos_;  // the closing bracket
    return;
  }
}

}  // namespace vexa::access
