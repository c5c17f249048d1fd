#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A small JSON decoder of the project's own for the access service's answers.
// A general-purpose library will not do here: the answers must be judged with
// syntax-error offsets counted exactly as the service's other clients count
// them (end of input at the text's length, not one past it), and strings with
// invalid UTF-8 must be taken, not refused. Decoding runs in two steps: the
// whole text is checked first, so a syntax error anywhere wins; then a
// JsonDecoder walks the checked text into records, noting values of the wrong
// shape and going on. The walker trusts the check (it reads without bounds
// tests), so the check is the only way to get one.
namespace vexa::access {

class JsonDecoder;

// The blanks JSON allows between tokens: space, tab, line feed, carriage return.
constexpr bool isJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A walker over `text`, which must hold exactly one JSON value (blanks, tabs
// and line ends around it allowed), or the byte offset of its first syntax
// error, counting the offending byte (the text's length when it ends too
// early). The walker refers to `text`, which must outlive it.
std::expected<JsonDecoder, std::int64_t> checkJson(std::string_view text);

// Whether an object key goes to a field named `field` (JsonDecoder::object
// falls back to this when no field's name equals the key exactly): equal
// without regard to case, as the keys' fold says.
bool jsonKeyMatches(std::string_view key, std::string_view field);

// The text of `literal`, one JSON string with its quotes (no blanks around
// it), unescaped as the decoder unescapes strings; nothing when it is not one.
std::optional<std::string> decodeJsonString(std::string_view literal);

// One key of an object record and how its value is taken.
struct JsonField {
  std::string_view key;
  std::function<void(JsonDecoder&)> decode;
};

// Walks a text that passed checkJson, one value at a time. Each taking
// operation consumes one value; a value that does not fit is skipped and
// remembered as a shape error, and a JSON null leaves the target as it is (a
// list is emptied).
class JsonDecoder {
 public:
  JsonDecoder(const JsonDecoder&) = delete;
  JsonDecoder& operator=(const JsonDecoder&) = delete;
  JsonDecoder(JsonDecoder&&) = default;
  JsonDecoder& operator=(JsonDecoder&&) = delete;

  // Whether some value did not fit its target.
  bool shapeError() const { return shapeError_; }

  // Consumes a null and says so; otherwise consumes nothing.
  bool takeNull();
  // A JSON string; invalid UTF-8 and lone surrogates become U+FFFD.
  void string(std::string& out);
  // A number without fraction or exponent within the signed 64-bit range.
  void integer(std::int64_t& out);
  // Any number that a double can hold (not one that overflows it).
  void number(double& out);
  // An object: each key goes to the field whose key equals it exactly, else
  // to the first whose key equals it without regard to case; others are skipped.
  void object(const std::vector<JsonField>& fields);
  // An array: `element` is called once per element, with the decoder at it.
  void array(const std::function<void(JsonDecoder&)>& element);

  // An array into a list, each element taken by `decodeElement(decoder, T&)`.
  template <class T, class F>
  void list(std::vector<T>& out, F decodeElement) {
    if (takeNull()) {
      out.clear();
      return;
    }
    if (!atArray()) {
      mismatch();
      return;
    }
    out.clear();
    array([&](JsonDecoder& d) {
      out.emplace_back();
      decodeElement(d, out.back());
    });
  }

 private:
  friend std::expected<JsonDecoder, std::int64_t> checkJson(std::string_view text);
  explicit JsonDecoder(std::string_view checkedText) : text_(checkedText) {}

  void skipBlanks();
  char peek();
  bool atArray();
  // Skips the value at the cursor and notes the shape error.
  void mismatch();
  void skipValue();
  std::string readString();
  std::string_view readNumber();

  std::string_view text_;
  std::size_t pos_ = 0;
  bool shapeError_ = false;
};

}  // namespace vexa::access
