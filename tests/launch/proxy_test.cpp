#include "launch/proxy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/logger.h"

namespace vexa::launch {
namespace {

// The reason comes from a line our own logger wrote, so the table starts
// from the messages, not from hand-written lines.
TEST(ProxyFailureLine, TakesTheReasonOfALogLineAndKeepsItOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'nowhere' is not found in centers.", "'nowhere' is not found in centers."},
      {"plain", "plain"},
      {"GetRoutes response status 500 Internal Server Error, body: \"down\"",
       "GetRoutes response status 500 Internal Server Error, body: \"down\""},
      // A trailing line break is dropped, inner ones stay written out.
      {"getVpnInfo Syntax error at byte offset 2\n", "getVpnInfo Syntax error at byte offset 2"},
      {"first\nsecond", "first\\nsecond"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [message, reason] : cases) {
    std::string line;
    base::Logger logger([&line](std::string_view written) { line = written; });
    logger.Msg(message);
    EXPECT_EQ(reasonOfLogLine(line), reason) << line;
    logger.Error(message);
    EXPECT_EQ(reasonOfLogLine(line), reason) << line;
  }
}

}  // namespace
}  // namespace vexa::launch
