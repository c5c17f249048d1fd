#include "launch/rsync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "launch/process_runner.h"
#include "launch/rsync_monitor.h"
#include "launch/stub_tools.h"
#include "support/tunnel.h"

namespace vexa::launch {
namespace {

using testing::ScopedEnv;
using testing::StubTools;
using vexa::testing::runProgram;
using vexa::testing::TempDir;
using vexa::testing::tunnel;

TEST(RsyncOptions, EachFlagInItsPlace) {
  struct Case {
    bool dryrun, compress, del, update, debug;
    std::int64_t timeout;
    std::string exclude;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, false, 0, "", {"-aP"}},
      {true,
       true,
       true,
       true,
       true,
       30,
       "*.o",
       {"-aP", "--dry-run", "-z", "--delete", "--update", "-vvv", "--timeout=30", "--exclude=*.o"}},
      {false, true, false, true, false, 1, "", {"-aP", "-z", "--update", "--timeout=1"}},
      {true,
       false,
       true,
       false,
       false,
       -5,
       "a b",
       {"-aP", "--dry-run", "--delete", "--exclude=a b"}},
      {false, false, false, false, true, 0, "", {"-aP", "-vvv"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rsyncOptionWords({.common = {.debug = c.debug},
                                .compress = c.compress,
                                .dryRun = c.dryrun,
                                .deleteExtraneous = c.del,
                                .update = c.update,
                                .timeout = c.timeout,
                                .exclude = c.exclude}),
              c.words);
  }
}

TEST(RsyncRemoteShellWord, QuotesOnlyWhatRsyncWouldSplitOrStrip) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~/.ssh/identity", "~/.ssh/identity"},
      {"/home/u/.ssh/id_rsa", "/home/u/.ssh/id_rsa"},
      {"StrictHostKeyChecking=no", "StrictHostKeyChecking=no"},
      {"", "\"\""},
      {"/tmp/a b/k", "\"/tmp/a b/k\""},
      {"/tmp/it's", "\"/tmp/it's\""},
      {"/tmp/q\"d", "\"/tmp/q\"\"d\""},
      {"/tmp/back\\slash", "\"/tmp/back\\slash\""},
  };
  for (const auto& [word, quoted] : cases)
    EXPECT_EQ(rsyncRemoteShellWord(word), quoted) << word;
}

// rsync's arguments for the tunnel, as the plan starts it, or nothing.
std::optional<std::vector<std::string>> argumentsFor(const RsyncRequest& request) {
  base::Result<LaunchPlan> plan = newRsyncCommand(request);
  if (!plan) return std::nullopt;
  base::Result<ProgramStart> start = plan->start(tunnel());
  if (!start) return std::nullopt;
  return start->arguments;
}

// The remote-shell command: the argument after "-e".
std::string remoteShellOf(const std::vector<std::string>& args) {
  auto e = std::find(args.begin(), args.end(), "-e");
  return e == args.end() || e + 1 == args.end() ? std::string() : *(e + 1);
}

TEST(RsyncCommand, BuildsTheRemoteShellAndTheArguments) {
  TempDir dir;
  std::string key = dir.write("id", "k", 0600);
  std::optional<std::vector<std::string>> args =
      argumentsFor({.common = {.identity = key, .ipv6 = true, .debug = true},
                    .compress = true,
                    .timeout = 30,
                    .exclude = "*.o",
                    .operands = {"a", "b", "u@c9:/home/u"}});
  ASSERT_TRUE(args);
  EXPECT_EQ(remoteShellOf(*args),
            "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
            "IdentitiesOnly=yes -6 -vvv -i " +
                key + " -p 2222");
  std::vector<std::string> expected = {"-aP",
                                       "-z",
                                       "-vvv",
                                       "--timeout=30",
                                       "--exclude=*.o",
                                       "-e",
                                       remoteShellOf(*args),
                                       "a",
                                       "b",
                                       "u@[192.0.2.7]:/home/u"};
  EXPECT_EQ(*args, expected);
}

// The composed line, run by a real shell, must hand rsync every argument as
// it was, whatever the shell would otherwise make of it.
TEST(RsyncCommand, TheShellHandsEveryArgumentOverUnchanged) {
  StubTools stubs({"rsync"});
  TempDir dir;
  std::string key = dir.write("id", "k", 0600);
  const std::vector<std::string> tricky = {
      "two  blanks", "it's",        "say \"hi\"",  "a;b",   "$(touch pwned)", "`touch pwned`", "*",
      "?x[ab]",      "line\nbreak", "back\\slash", "$HOME", "tab\there",      "-dash"};
  for (const std::string& word : tricky) {
    base::Result<LaunchPlan> plan = newRsyncCommand(
        {.common = {.identity = key}, .exclude = word, .operands = {word, "u@c9:/r/" + word}});
    ASSERT_TRUE(plan) << word;
    base::Result<ProgramStart> start = plan->start(tunnel());
    ASSERT_TRUE(start) << word;
    std::string line = shellLine(*start);
    vexa::testing::RunOptions options;
    options.setEnv = {{"PATH", stubs.binDir()}, {"STUB_ARGV_DIR", stubs.recordDir()}};
    options.cwd = dir.path();
    vexa::testing::ProgramRun run = runProgram("/bin/sh", {"-c", line}, options);
    EXPECT_EQ(run.exitCode, 0) << line << run.err;
    std::vector<std::string> expected = {stubs.binDir() + "/rsync"};
    for (const std::string& arg : start->arguments)
      expected.push_back(arg);
    EXPECT_EQ(stubs.argv("rsync"), expected) << line;
    EXPECT_EQ(expected[2], "--exclude=" + word);
    EXPECT_EQ(expected.back(), "u@192.0.2.7:/r/" + word);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
}

// rsync splits the remote-shell argument itself; a key path that needs
// protecting must reach ssh as one word.
TEST(RsyncCommand, RealRsyncHandsTheKeyPathToSshWhole) {
  base::Result<std::string> rsync = lookPath("rsync");
  if (!rsync) GTEST_SKIP() << "rsync is not installed";
  StubTools stubs({"ssh"});
  TempDir dir;
  dir.write("local", "data");
  const std::vector<std::string> names = {"plain", "a b/k",       "it's",
                                          "q\"d",  "back\\slash", "two  blanks"};
  for (const std::string& name : names) {
    std::string key = dir.write("keys/" + name, "k", 0600);
    base::Result<LaunchPlan> plan =
        newRsyncCommand({.common = {.identity = key}, .operands = {"local", "u@c9:/r"}});
    ASSERT_TRUE(plan) << name;
    base::Result<ProgramStart> start = plan->start(tunnel());
    ASSERT_TRUE(start) << name;
    // The given key is the one used, not the configuration's.
    ASSERT_NE(remoteShellOf(start->arguments).find(rsyncRemoteShellWord(key)), std::string::npos);
    vexa::testing::RunOptions options;
    std::string rsyncDir = std::filesystem::path(*rsync).parent_path().string();
    options.setEnv = {{"PATH", stubs.binDir() + ":" + rsyncDir},
                      {"STUB_ARGV_DIR", stubs.recordDir()},
                      {"STUB_EXIT", "1"}};
    options.cwd = dir.path();
    runProgram("/bin/sh", {"-c", shellLine(*start)}, options);

    std::optional<std::vector<std::string>> argv = stubs.argv("ssh");
    ASSERT_TRUE(argv) << name;
    std::vector<std::string> expectedStart = {stubs.binDir() + "/ssh",
                                              "-o",
                                              "StrictHostKeyChecking=no",
                                              "-o",
                                              "UserKnownHostsFile=/dev/null",
                                              "-o",
                                              "IdentitiesOnly=yes",
                                              "-i",
                                              key,
                                              "-p",
                                              "2222"};
    ASSERT_GE(argv->size(), expectedStart.size()) << name;
    EXPECT_EQ(std::vector<std::string>(argv->begin(), argv->begin() + expectedStart.size()),
              expectedStart)
        << name;
  }
}

// Sets TZ for one scope and makes the C library read it.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    env_.set("TZ", zone);
    tzset();
  }
  ~ScopedZone() { tzset(); }

 private:
  ScopedEnv env_;
};

std::chrono::system_clock::time_point at(std::int64_t unixSeconds, std::int64_t nanos) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST(RestartTime, LocalTimeZoneAndMonotonicReading) {
  using std::chrono::nanoseconds;
  const std::int64_t december = 1797229801;  // 2026-12-14 06:30:01 UTC
  const std::int64_t july = 1783751401;      // 2026-07-11 06:30:01 UTC
  struct Case {
    std::string zone;
    std::int64_t seconds, nanos, monotonic;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"UTC0", december, 123456789, 12345678901,
       "2026-12-14 06:30:01.123456789 +0000 UTC m=+12.345678901"},
      {"CST-8", december, 123456789, 12345678901,
       "2026-12-14 14:30:01.123456789 +0800 CST m=+12.345678901"},
      {"CST-8", december, 500000000, 1, "2026-12-14 14:30:01.5 +0800 CST m=+0.000000001"},
      {"CST-8", december, 120000, 0, "2026-12-14 14:30:01.00012 +0800 CST m=+0.000000000"},
      {"CST-8", december, 0, 3000000000, "2026-12-14 14:30:01 +0800 CST m=+3.000000000"},
      {"EST5EDT,M3.2.0,M11.1.0", december, 7, 0,
       "2026-12-14 01:30:01.000000007 -0500 EST m=+0.000000000"},
      {"EST5EDT,M3.2.0,M11.1.0", july, 0, 0, "2026-07-11 02:30:01 -0400 EDT m=+0.000000000"},
      {"IST-5:30", december, 0, 0, "2026-12-14 12:00:01 +0530 IST m=+0.000000000"},
      {"<-03>3", december, 0, 0, "2026-12-14 03:30:01 -0300 -03 m=+0.000000000"},
      // Just before the epoch the fraction still counts forward within its second.
      {"UTC0", -1, 500000000, 0, "1969-12-31 23:59:59.5 +0000 UTC m=+0.000000000"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(formatTimePoint(at(c.seconds, c.nanos), nanoseconds(c.monotonic)), c.text) << c.zone;
  }
}

TEST(RestartTime, TheZoneDatabaseGivesNamedZones) {
  if (!std::filesystem::exists("/usr/share/zoneinfo/America/New_York"))
    GTEST_SKIP() << "no time zone database";
  ScopedZone zone("America/New_York");
  EXPECT_EQ(formatTimePoint(at(1797229801, 10), std::chrono::nanoseconds(0)),
            "2026-12-14 01:30:01.00000001 -0500 EST m=+0.000000000");
}

TEST(RestartTime, TheRestartLineReadsTheClocks) {
  ScopedZone zone("UTC0");
  std::string text = rsyncRestartText();
  std::regex form(
      R"(rsync restart at: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? \+0000 UTC m=\+\d+\.\d{9})");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(RestartPacing, QuickFailuresBackOffAndALastingRunStartsAfresh) {
  constexpr base::Duration s = RestartPacing::kSecond;
  constexpr base::Duration quick = 2 * s;
  constexpr base::Duration lasting = RestartPacing::kLastingRun;
  struct Step {
    base::Duration lasted;
    base::Duration pause;
  };
  const std::vector<std::vector<Step>> sequences = {
      // The first restart is immediate, then 1, 2, 4, 8, 16 s and a ceiling.
      {{quick, 0},
       {quick, 1 * s},
       {quick, 2 * s},
       {quick, 4 * s},
       {quick, 8 * s},
       {quick, 16 * s},
       {quick, 30 * s},
       {quick, 30 * s}},
      // A run that lasted restarts at once and the growth starts over.
      {{quick, 0}, {quick, 1 * s}, {quick, 2 * s}, {lasting, 0}, {quick, 1 * s}, {quick, 2 * s}},
      {{lasting, 0}, {lasting, 0}, {lasting + s, 0}, {0, 1 * s}},
      // Just short of lasting counts as quick.
      {{lasting - 1, 0}, {lasting - 1, 1 * s}},
  };
  for (std::size_t n = 0; n < sequences.size(); ++n) {
    RestartPacing pacing;
    for (std::size_t i = 0; i < sequences[n].size(); ++i) {
      EXPECT_EQ(pacing.pauseAfter(sequences[n][i].lasted), sequences[n][i].pause)
          << "sequence " << n << ", restart " << i + 1;
    }
  }
  RestartPacing endless;
  for (int i = 0; i < 1000; ++i)
    endless.pauseAfter(0);
  EXPECT_EQ(endless.pauseAfter(0), RestartPacing::kLongestPause);
}

TEST(RestartCannotHelp, OnlyForAMissingProgramOrRsyncsUsageStatus) {
  const std::vector<std::pair<int, bool>> cases = {
      {127, true}, {126, true}, {1, true},   {2, false},   {5, false},   {10, false},  {12, false},
      {23, false}, {30, false}, {35, false}, {130, false}, {143, false}, {255, false}, {0, false},
  };
  for (const auto& [status, stop] : cases) {
    const std::optional<std::string> why = restartCannotHelp(status);
    EXPECT_EQ(why.has_value(), stop) << status;
    if (why) {
      EXPECT_TRUE(why->starts_with("rsync not restarted: ")) << *why;
    }
  }
}

}  // namespace
}  // namespace vexa::launch
