#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::base {

// Last component of a slash-separated path ("src/a/b.cpp" -> "b.cpp").
std::string baseName(std::string_view path);

// Splits at every occurrence of `sep`; an empty text gives one empty piece,
// and n separators always give n+1 pieces.
std::vector<std::string> split(std::string_view text, char sep);

std::string join(const std::vector<std::string>& words, std::string_view sep);

// ASCII lower-casing; other bytes are kept as they are.
std::string toLowerAscii(std::string_view text);

bool contains(std::string_view text, char c);

// "host:port", with a host that holds a colon (an IPv6 literal) in square
// brackets.
std::string joinHostPort(std::string_view host, std::int64_t port);

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), or 0
// when it starts with an invalid or truncated sequence (or is empty).
std::size_t utf8SequenceLength(std::string_view text);
// The same, also giving the sequence's code point in `cp` when it is valid.
std::size_t decodeUtf8(std::string_view text, char32_t& cp);

// The control characters: C0, DEL and C1.
bool isControlCharacter(char32_t cp);

// Characters a terminal acts on instead of showing: the control characters,
// and the bidirectional embeddings, overrides and isolates that reorder what
// follows.
bool actsOnTerminal(char32_t cp);

// The byte rule for text that must carry no control character whether or not
// it is valid UTF-8: C0 and DEL as bytes, C1 in its UTF-8 form (C2 80 to
// C2 9F); a stray byte of that range on its own is no character and passes.
bool hasControlBytes(std::string_view text);
bool isValidUtf8(std::string_view text);

// Appends code point `cp` (at most U+10FFFF) encoded as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// Number of code points; each invalid byte counts as one.
std::size_t codepointCount(std::string_view text);

// Terminal columns: two for East Asian wide and full-width characters.
std::size_t displayWidth(std::string_view text);

// Pads on the right with blanks up to `width` code points; never truncates.
std::string padRight(std::string_view text, std::size_t width);

// Whether `text` holds a character a terminal would act on rather than show
// (C0 and C1 controls, DEL, bidirectional embeddings, overrides and isolates)
// or bytes that are not UTF-8.
bool hasTerminalControls(std::string_view text);

// `text` with each of those characters written as \uNNNN and each byte that
// is not UTF-8 as \xNN; everything else, Chinese included, as it is. For
// names from outside shown on the terminal.
std::string visibleText(std::string_view text);

// What an error text quotes of an outside answer: `text` unchanged when it has
// at most `limit` bytes, else its first `limit` bytes (less the tail of a cut
// UTF-8 sequence) followed by "... [N more bytes]".
inline constexpr std::size_t kQuotedAnswerLimit = 2048;
std::string clipped(std::string_view text, std::size_t limit = kQuotedAnswerLimit);

// Double-quoted, backslash-escaped form (the %q verb): letters, marks,
// numbers, punctuation, symbols and the ASCII blank kept, \a \b \f \n \r \t \v
// for those controls, \xNN for other bytes below 0x20, DEL and invalid UTF-8,
// \uNNNN or \UNNNNNNNN for every other code point (other spaces, format,
// private-use and unassigned ones; classes from unicode_escape_ranges.inc).
std::string quote(std::string_view text);

// The shell's single-quote form: 'it'\''s' for it's. The shell hands the
// result back as exactly `text`, whatever it contains.
std::string shellQuote(std::string_view text);

}  // namespace vexa::base
