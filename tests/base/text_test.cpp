#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexa::base {
namespace {

TEST(Split, KeepsEveryPieceLikeTheDestinationRulesNeed) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split("", '@'), Pieces{""});
  EXPECT_EQ(split("cs", '@'), Pieces{"cs"});
  EXPECT_EQ(split("@cs", '@'), (Pieces{"", "cs"}));
  EXPECT_EQ(split("u@", '@'), (Pieces{"u", ""}));
  EXPECT_EQ(split("a@b@c", '@'), (Pieces{"a", "b", "c"}));
  EXPECT_EQ(split("u@cs:/a:b", ':'), (Pieces{"u@cs", "/a", "b"}));
}

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(Quote, EscapesLikeTheDoubleQuotedForm) {
  const std::vector<QuoteCase> cases = {
      {"foo", "\"foo\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b", 2), "\"\\x00\\x1b\""},
      {"\x7f", "\"\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"中文 ok", "\"中文 ok\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      // Every space but the ASCII blank, every format, private-use and
      // unassigned character is escaped; letters, marks, numbers,
      // punctuation and symbols of any script are kept.
      {"ssh\u3000user@qinglan", "\"ssh\\u3000user@qinglan\""},
      {"a\u00a0b", "\"a\\u00a0b\""},
      {"\u2009\u205f", "\"\\u2009\\u205f\""},
      {"zero\u200bwidth\u200d", "\"zero\\u200bwidth\\u200d\""},
      {"\u00ad\u061c\ufeff", "\"\\u00ad\\u061c\\ufeff\""},
      {"\u202e\u2066", "\"\\u202e\\u2066\""},
      {"\ue000\U000F0000\U0010FFFD", "\"\\ue000\\U000f0000\\U0010fffd\""},
      {"\u0378\U000E0080\U0003FFFD", "\"\\u0378\\U000e0080\\U0003fffd\""},
      {"\U000E0001", "\"\\U000e0001\""},
      {"\xef\xbf\xbf", "\"\\uffff\""},
      {"e\u0301 \u0663 \u00bf \u20ac \U0001F600 \U00020000",
       "\"e\u0301 \u0663 \u00bf \u20ac \U0001F600 \U00020000\""},
      {"中文，标点。", "\"中文，标点。\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

TEST(VisibleText, ShowsWhatATerminalWouldActOn) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Beijing 1", "Beijing 1"},
      {"广州 南沙", "广州 南沙"},
      {"\x1b]0;pwned\x07", "\\u001b]0;pwned\\u0007"},
      {"area\r[9]. fake (1)", "area\\u000d[9]. fake (1)"},
      {"a\nb\tc", "a\\u000ab\\u0009c"},
      {"del\x7f", "del\\u007f"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"\xe2\x80\xae"
       "cod.exe",
       "\\u202ecod.exe"},
      {"\xe2\x81\xa7x", "\\u2067x"},
      {"raw\x9b", "raw\\x9b"},
      {std::string("n\0l", 3), "n\\u0000l"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleText(c.text), c.shown) << c.text;
    EXPECT_EQ(hasTerminalControls(c.text), c.text != c.shown) << c.text;
  }
}

TEST(Clipped, KeepsShortTextsAndMarksWhereALongOneWasCut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string clipped;
  };
  const std::vector<Case> cases = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... [1 more bytes]"},
      {std::string(5000, 'x'), 10, "xxxxxxxxxx... [4990 more bytes]"},
      // A character that does not fit whole is left out whole.
      {"ab中文", 4, "ab... [6 more bytes]"},
      {"ab中文", 5, "ab中... [3 more bytes]"},
      {"ab\xf0\x9f\x98\x80", 5, "ab... [4 more bytes]"},
      // Bytes that are no UTF-8 are cut where the limit falls.
      {"ab\x80\x80\x80\x80\x80", 4, "ab\x80\x80... [3 more bytes]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clipped(c.text, c.limit), c.clipped) << c.text;
  EXPECT_EQ(clipped(std::string(kQuotedAnswerLimit, 'a')), std::string(kQuotedAnswerLimit, 'a'));
}

TEST(ShellQuote, SurvivesTheShellUnchanged) {
  EXPECT_EQ(shellQuote("plain"), "'plain'");
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("$(rm -rf x); `y` *"), "'$(rm -rf x); `y` *'");
}

TEST(Widths, CountCodePointsAndTerminalColumns) {
  EXPECT_EQ(codepointCount("简称"), 2u);
  EXPECT_EQ(displayWidth("简称"), 4u);
  EXPECT_EQ(displayWidth("ab，c"), 5u);
  EXPECT_EQ(codepointCount("a\xff"), 2u);
  EXPECT_EQ(padRight("简称", 6), "简称    ");
  EXPECT_EQ(padRight("toolongvalue", 4), "toolongvalue");
}

TEST(Utf8, RejectsOverlongSurrogatesAndTruncation) {
  EXPECT_TRUE(isValidUtf8("plain 中文 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xe4\xb8"));          // cut short
  EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

TEST(AppendUtf8, EncodesEachLengthUpToItsLastCodePoint) {
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {0x00, std::string(1, '\0')},
      {0x7f, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xfffd, "\xef\xbf\xbd"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10ffff, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out = "a";
    appendUtf8(out, cp);
    EXPECT_EQ(out, "a" + bytes) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_TRUE(isValidUtf8(out));
  }
}

}  // namespace
}  // namespace vexa::base
