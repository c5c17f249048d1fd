#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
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
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote(c.text), c.quoted) << c.text;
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

}  // namespace
}  // namespace vexa::base
