/*
 * Tests logfmtValue, which decides when a log value must be quoted and how it is escaped, and
 * Logger, which writes caller, level and message as one logfmt line. The first test compares
 * written values case by case; the second collects lines through a sink callback; the third
 * redirects standard output to a temporary file and checks that lines written at once from copies
 * of one logger on several threads come out whole.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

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
  // The callback receives each finished line, line end included.
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  logger.Msg("is not found");
  // __LINE__ - 1 is the line of the call above, which the caller field must name.
  int msgLine = __LINE__ - 1;
  logger.Error("bad catalog");
  int errorLine = __LINE__ - 1;
  logger.Err("refused");
  ASSERT_EQ(lines.size(), 3u);
  // Msg writes no level; Error puts level=error before caller; for Err only the part from " err="
  // on is pinned.
  EXPECT_EQ(lines[0],
            "caller=logger_test.cpp:" + std::to_string(msgLine) + " msg=\"is not found\"\n");
  EXPECT_EQ(lines[1], "level=error caller=logger_test.cpp:" + std::to_string(errorLine) +
                          " msg=\"bad catalog\"\n");
  EXPECT_EQ(lines[2].substr(lines[2].find(" err=")), " err=refused\n");
}

// The program's own logger writes to standard output, under one lock shared by
// every copy of the handle. Lines far longer than a stdio buffer or a pipe's
// atomic write, from copies on several threads at once, must still come out
// whole, each where some other line ended.
TEST(Logger, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 50;
  // mkstemp fills in the X's; unlinking at once leaves a file reachable only through the open
  // descriptor.
  std::string path = (std::filesystem::temp_directory_path() / "vexa-logger-XXXXXX").string();
  int file = ::mkstemp(path.data());
  ASSERT_GE(file, 0);
  ::unlink(path.c_str());

  // Flushed before redirecting, so nothing buffered earlier lands in the file.
  std::fflush(stdout);
  int savedStdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedStdout, 0);
  ASSERT_EQ(::dup2(file, STDOUT_FILENO), STDOUT_FILENO);
  // A logger built with no sink writes to standard output, now the temporary file.
  const Logger shared;
  std::vector<int> logLines(kThreads);
  std::vector<std::thread> threads;
  // Each thread captures its own copy of the handle and its own slot in logLines.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([copy = shared, t, &logLine = logLines[static_cast<std::size_t>(t)]] {
      // Each thread's own letter, repeated past any buffer size.
      const std::string text(100000, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        copy.Msg(text);
        // Every thread records the same call's line, checked below.
        logLine = __LINE__ - 1;
      }
    });
  for (auto& thread : threads)
    thread.join();
  // Flushed after the threads end and before standard output is restored.
  std::fflush(stdout);
  ::dup2(savedStdout, STDOUT_FILENO);
  ::close(savedStdout);

  std::string written;
  char buffer[65536];
  ssize_t n;
  ::lseek(file, 0, SEEK_SET);
  // Read back from the start, since writing left the offset at the end.
  while ((n = ::read(file, buffer, sizeof buffer)) > 0)
    written.append(buffer, static_cast<std::size_t>(n));
  ::close(file);

  ASSERT_FALSE(written.empty());
  EXPECT_EQ(logLines, std::vector<int>(kThreads, logLines.front()));
  std::map<char, int> linesPerThread;
  const std::string prefix = "caller=logger_test.cpp:" + std::to_string(logLines.front()) + " msg=";
  for (const std::string& line : split(written, '\n')) {
    if (line.empty()) continue;
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 80);
    const std::string value = line.substr(prefix.size());
    // A line of any other length was cut or joined with another.
    ASSERT_EQ(value.size(), 100000u) << "a line cut or joined";
    ASSERT_EQ(value, std::string(100000, value.front())) << "a line mixes threads";
    ++linesPerThread[value.front()];
  }
  EXPECT_EQ(written.back(), '\n');
  // Each of the four letters, exactly 50 lines.
  const std::map<char, int> expected = {
      {'a', kLinesEach}, {'b', kLinesEach}, {'c', kLinesEach}, {'d', kLinesEach}};
  EXPECT_EQ(linesPerThread, expected);
}

}  // namespace
}  // namespace vexa::base
