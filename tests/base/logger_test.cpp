#include "base/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::base {
namespace {

struct QuoteCase {
  std::string value;
  std::string written;
};

TEST(LogfmtValue, QuotesOnlyWhatNeedsIt) {
  const std::vector<QuoteCase> cases = {
      {"plain", "plain"},
      {"", ""},
      {"两个字", "两个字"},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "back\\slash"},
      {"back\\ slash", "\"back\\\\ slash\""},
      {"line\nnext", "\"line\\nnext\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[0m", "\"\\u001b[0m\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xe4\xb8", "\"\\ufffd\\ufffd\""},
      // What a terminal would act on never reaches it raw, even without blanks.
      {"del\x7f", "\"del\\u007f\""},
      {"csi\xc2\x9b"
       "2J",
       "\"csi\\u009b2J\""},
      {"name\xe2\x80\xae"
       "exe.txt",
       "\"name\\u202eexe.txt\""},
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u2066x\\u2069\""},
      {"\xe2\x80\xaa\xe2\x80\xac", "\"\\u202a\\u202c\""},
      // Neighbours of those ranges are ordinary text.
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"\xe2\x80\xa9", "\xe2\x80\xa9"},
      {"\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x81\xa5\xe2\x81\xaa"},
      {"中文 名字", "\"中文 名字\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logfmtValue(c.value), c.written) << c.value;
}

TEST(Logger, WritesCallerFirstAndLevelBeforeIt) {
  std::vector<std::string> lines;
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.Msg("is not found");
  int msgLine = __LINE__ - 1;
  logger.Error("bad catalog");
  int errorLine = __LINE__ - 1;
  logger.Err("refused");
  logger.Log(Level::Debug, {{"msg", "dropped"}});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "caller=logger_test.cpp:" + std::to_string(msgLine) + " msg=\"is not found\"\n");
  EXPECT_EQ(lines[1], "level=error caller=logger_test.cpp:" + std::to_string(errorLine) +
                          " msg=\"bad catalog\"\n");
  EXPECT_EQ(lines[2].substr(lines[2].find(" err=")), " err=refused\n");
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  std::vector<std::string> lines;
  std::mutex guard;
  Logger logger([&](std::string_view line) {
    std::lock_guard lock(guard);
    lines.emplace_back(line);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i)
        logger.Msg("thread " + std::to_string(t));
    });
  for (auto& thread : threads)
    thread.join();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find(" msg=\"thread "), std::string::npos);
  }
}

}  // namespace
}  // namespace vexa::base
