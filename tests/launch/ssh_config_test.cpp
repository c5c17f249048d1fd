#include "launch/ssh_config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "launch/ssh_config_parser.h"
#include "support/run_program.h"

namespace vexa::launch {
namespace {

using vexa::testing::TempDir;

std::string fixtureDir() {
  return vexa::testing::sourceDir() + "/tests/fixtures/ssh_config";
}
std::string fixture(const std::string& name) {
  return fixtureDir() + "/" + name;
}

SshConfigScope userScopeIn(const std::string& includeDir,
                           const std::string& home = "/nonexistent") {
  return {includeDir, home, true};
}

// A reader over explicit files only, so no test ever sees the machine's own configuration.
SshConfigReader readerFor(const std::string& userFile, const std::string& systemFile = "",
                          const std::string& includeDir = fixtureDir()) {
  SshConfigFiles files;
  files.userFile = userFile;
  files.userScope = userScopeIn(includeDir);
  files.systemFile = systemFile;
  files.systemScope = {includeDir, "/nonexistent", false};
  return SshConfigReader::open(files);
}

std::string valueOf(const SshConfigReader& reader, const std::string& alias,
                    const std::string& keyword) {
  auto value = reader.get(alias, keyword);
  EXPECT_TRUE(value.has_value()) << alias << " " << keyword << ": " << value.error().message;
  return value.value_or("<error>");
}

struct Lookup {
  std::string alias;
  std::string keyword;
  std::string expected;
};

void expectLookups(const SshConfigReader& reader, const std::vector<Lookup>& table) {
  for (const Lookup& row : table) {
    EXPECT_EQ(valueOf(reader, row.alias, row.keyword), row.expected)
        << "alias " << row.alias << ", keyword " << row.keyword;
  }
}

TEST(SshConfigPatterns, WildcardsNegationAndSeveralPatterns) {
  SshConfigReader reader = readerFor(fixture("patterns.conf"));
  expectLookups(reader, {
                            {"cs", "user", "csuser"},
                            {"cs", "hostname", "center-cs"},
                            {"CS", "user", "csuser"},  // host names ignore case
                            {"caps", "hostname", "caps"},
                            {"Caps", "hostname", "caps"},
                            {"c19", "user", "qmark"},
                            {"c9", "user", "fallback"},  // ? needs exactly one character
                            {"c199", "user", "fallback"},
                            {"node.lab", "user", "starlab"},
                            {"lab", "user", "fallback"},
                            {"nx", "user", "negated"},
                            {"n", "user", "negated"},
                            {"nope", "user", "fallback"},  // vetoed although n* matches
                            {"nope1", "user", "fallback"},
                            {"alpha", "hostname", "multi"},
                            {"beta", "hostname", "multi"},
                            {"gamma", "hostname", ""},
                            {"anything", "port", "2222"},  // before the first Host
                            {"cs", "port", "2222"},
                        });
}

TEST(SshConfigPatterns, PatternsMatchTheWholeAliasText) {
  SshConfigReader reader = readerFor(fixture("patterns.conf"));
  // user1@cs is not the text cs: only Host * applies.
  expectLookups(reader, {
                            {"user1@cs", "user", "fallback"},
                            {"user1@cs", "hostname", ""},
                            {"user1@cs", "identityfile", "~/.ssh/id_fallback"},
                            {"cs:/data", "hostname", ""},
                            {"xcs", "hostname", ""},
                        });
}

TEST(SshConfigGrammar, KeywordCaseEqualsSignsQuotesAndComments) {
  SshConfigReader reader = readerFor(fixture("grammar.conf"));
  expectLookups(reader, {
                            {"quoting", "user", "quoted name"},
                            {"quoting", "USER", "quoted name"},
                            {"quoting", "hostname", "c9"},
                            {"quoting", "HostName", "c9"},
                            // Written as is: no tilde or %-token expansion.
                            {"quoting", "identityfile", "~/.ssh/my keys/id_%h"},
                            {"equals", "user", "tabbed"},
                            {"equals", "hostname", "c10"},
                            {"equals", "identityfile", "~/.ssh/id_eq"},
                            {"escapes", "user", "back slash"},
                            {"escapes", "hostname", "single quoted"},
                        });
}

TEST(SshConfigGrammar, TextParsedWithoutFiles) {
  const std::string text =
      "\n   # only a comment\n\t\nUser everyone\r\nhost \"spaced name\" other\n"
      "  Hostname\t=\tspaced\n";
  auto config = SshConfig::parse(text, "inline", userScopeIn("/nonexistent"));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->find("x", "user"), "everyone");  // the \r of a CRLF line is not kept
  EXPECT_EQ(config->find("spaced name", "hostname"), "spaced");
  EXPECT_EQ(config->find("other", "hostname"), "spaced");
  EXPECT_EQ(config->find("spaced", "hostname"), std::nullopt);
  EXPECT_EQ(config->find("x", "identityfile"), std::nullopt);
}

TEST(SshConfigGrammar, UnparseableLinesAreErrors) {
  struct Case {
    std::string text;
    std::string messagePart;
  };
  const std::vector<Case> cases = {
      {"Host x\n  User \"open\n", "inline line 2: invalid quotes"},
      {"Host x\n  IdentityFile 'open\n", "inline line 2: invalid quotes"},
      {"Host\n", "inline line 1: no argument after keyword \"host\""},
      {"Host x\nUser   # nothing\n", "inline line 2: no argument after keyword \"user\""},
      {"Host \"\"\n", "inline line 1: empty host pattern"},
      {"=value\n", "inline line 1: missing keyword"},
  };
  for (const Case& c : cases) {
    auto config = SshConfig::parse(c.text, "inline", userScopeIn("/nonexistent"));
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_NE(config.error().message.find(c.messagePart), std::string::npos)
        << c.text << " gave: " << config.error().message;
  }
}

TEST(SshConfigLookup, FirstValueWins) {
  SshConfigReader reader = readerFor(fixture("first_wins.conf"));
  expectLookups(reader, {
                            {"dup", "user", "first"},
                            {"dup", "hostname", "second-host"},
                            {"dup", "identityfile", "~/.ssh/id_third"},
                            {"dx", "user", "third"},
                        });
}

TEST(SshConfigLookup, UserFileBeforeSystemFile) {
  SshConfigReader reader = readerFor(fixture("user.conf"), fixture("system.conf"));
  expectLookups(reader, {
                            {"both", "user", "from-user"},
                            {"both", "hostname", "system-host"},
                            {"both", "identityfile", "~/.ssh/id_system"},
                            {"other", "user", ""},
                        });
}

TEST(SshConfigLookup, DefaultsWhenNothingSetsTheKeyword) {
  TempDir dir;
  SshConfigReader none = readerFor(dir.path() + "/missing", dir.path() + "/missing-too");
  expectLookups(none, {
                          {"cs", "user", ""},
                          {"cs", "hostname", ""},
                          {"cs", "identityfile", "~/.ssh/identity"},
                          {"cs", "IdentityFile", "~/.ssh/identity"},
                      });
  // A parent folder that is a plain file: the configuration is just not there.
  std::string plain = dir.write("plain", "not a folder\n");
  SshConfigReader underFile = readerFor(plain + "/config");
  EXPECT_EQ(valueOf(underFile, "cs", "identityfile"), "~/.ssh/identity");
}

TEST(SshConfigInclude, GlobRelativePathAndHostContext) {
  SshConfigReader reader = readerFor(fixture("include_main.conf"));
  expectLookups(reader, {
                            // conf.d/*.conf in name order; README is not a match.
                            {"inc", "user", "inc-first"},
                            {"inc", "hostname", "inc-host"},
                            // Included inside Host main: its top lines belong to that block...
                            {"main", "user", "main-user"},
                            {"main", "hostname", "main-host"},
                            {"main", "identityfile", "~/.ssh/id_included_star"},
                            // ...and its own Host lines do not leak into the including file.
                            {"main", "port", "2200"},
                            // Under a block that does not apply, even its Host * stays silent.
                            {"other", "hostname", "other-host"},
                            {"other", "identityfile", "~/.ssh/identity"},
                            {"other", "port", ""},
                        });
}

TEST(SshConfigInclude, TildeAbsoluteAndMissingIncludes) {
  TempDir home;
  std::string absolute = home.write("abs/absolute.conf", "Host abs\n  User abs-user\n");
  home.write("tilde.conf", "Host tilde\n  User tilde-user\n");
  std::string main = home.write("config",
                                "Include ~/tilde.conf\n"
                                "Include " +
                                    absolute +
                                    "\n"
                                    "Include no-such-file.conf nothing/*.conf\n"
                                    "Host *\n  User star\n");
  SshConfigFiles files;
  files.userFile = main;
  files.userScope = {home.path(), home.path(), true};
  SshConfigReader reader = SshConfigReader::open(files);
  expectLookups(reader, {
                            {"tilde", "user", "tilde-user"},
                            {"abs", "user", "abs-user"},
                            {"x", "user", "star"},
                        });
}

TEST(SshConfigInclude, GlobMatchesAreReadInNameOrderFoldersSkipped) {
  TempDir dir;
  // Written in an order unlike the name order, so directory order cannot pass for it.
  for (const char* name : {"b", "d", "a", "e", "c", "f"}) {
    dir.write(std::string("parts/") + name + ".conf", std::string("User from-") + name + "\n");
  }
  // A folder among the matches is passed over, as ssh does.
  ASSERT_EQ(::mkdir((dir.path() + "/parts/0-folder.conf").c_str(), 0700), 0);
  std::string main = dir.write("config", "Include parts/*.conf\n");
  EXPECT_EQ(valueOf(readerFor(main, "", dir.path()), "x", "user"), "from-a");
}

TEST(SshConfigInclude, SystemFileMayNotUseTilde) {
  TempDir dir;
  std::string system = dir.write("ssh_config", "Include ~/whatever.conf\n");
  SshConfigFiles files;
  files.systemFile = system;
  files.systemScope = {dir.path(), dir.path(), false};
  auto value = SshConfigReader::open(files).get("cs", "user");
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().message.find("bad include path ~/whatever.conf"), std::string::npos);
}

TEST(SshConfigInclude, LoopsAreRefused) {
  TempDir dir;
  dir.write("a.conf", "Host a\n  User a\nInclude b.conf\n");
  dir.write("b.conf", "Include a.conf\n");
  dir.write("self/config", "Include *\n");
  for (const std::string& start : {dir.path() + "/a.conf", dir.path() + "/self/config"}) {
    std::string includeDir = start.substr(0, start.rfind('/'));
    auto value = readerFor(start, "", includeDir).get("a", "user");
    ASSERT_FALSE(value.has_value()) << start;
    EXPECT_NE(value.error().message.find("include loop"), std::string::npos)
        << value.error().message;
  }
}

TEST(SshConfigInclude, DepthIsLimitedToSixteen) {
  TempDir dir;
  // f0 includes f1, ..., so reading fN means N nested includes.
  auto chain = [&dir](int length) {
    for (int i = 0; i < length; ++i) {
      dir.write("f" + std::to_string(i),
                "Include f" + std::to_string(i + 1) + "\nUser depth" + std::to_string(i) + "\n");
    }
    dir.write("f" + std::to_string(length), "User deepest\n");
    return readerFor(dir.path() + "/f0", "", dir.path());
  };
  auto sixteen = chain(16).get("x", "user");
  ASSERT_TRUE(sixteen.has_value()) << sixteen.error().message;
  EXPECT_EQ(*sixteen, "deepest");
  auto seventeen = chain(17).get("x", "user");
  ASSERT_FALSE(seventeen.has_value());
  EXPECT_NE(seventeen.error().message.find("deeper than 16"), std::string::npos);
}

TEST(SshConfigInclude, ErrorInIncludedFileFailsEveryLookup) {
  TempDir dir;
  dir.write("broken.conf", "User \"never closed\n");
  std::string main = dir.write("config", "Host cs\n  User cs-user\nInclude broken.conf\n");
  SshConfigReader reader = readerFor(main, "", dir.path());
  auto value = reader.get("cs", "user");
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().message.find(dir.path() + "/broken.conf line 1: invalid quotes"),
            std::string::npos)
      << value.error().message;
}

TEST(SshConfigMatch, OnlyMatchAllApplies) {
  SshConfigReader reader = readerFor(fixture("match.conf"));
  expectLookups(reader, {
                            {"cs", "user", "match-all"},
                            {"cs", "hostname", "all-host"},
                            {"other", "user", "match-all"},
                        });
}

TEST(SshConfigUnusable, UnreadableOrBrokenFileFailsEveryLookup) {
  TempDir dir;
  std::string folder = dir.path() + "/config-folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string broken = dir.write("broken", "Host cs\n  User ok\n  HostName \"c9\n");
  std::string good = fixture("user.conf");

  struct Case {
    std::string user;
    std::string system;
    std::string messagePart;
  };
  const std::vector<Case> cases = {
      {folder, "", "read " + folder + ": Is a directory"},
      {broken, "", broken + " line 3: invalid quotes"},
      {good, folder, "read " + folder + ": Is a directory"},  // a broken system file too
      {good, broken, "invalid quotes"},
  };
  for (const Case& c : cases) {
    SshConfigReader reader = readerFor(c.user, c.system, dir.path());
    for (const char* keyword : {"user", "hostname", "identityfile"}) {
      auto value = reader.get("both", keyword);
      ASSERT_FALSE(value.has_value()) << c.user << " " << c.system << " " << keyword;
      EXPECT_NE(value.error().message.find(c.messagePart), std::string::npos)
          << value.error().message;
    }
  }
}

// One lookup as an ordinary user makes it: in a child that gives up root
// first, since root reads files whatever their mode. "value: ..." or
// "error: ...", as the child reports it.
std::string lookupWithoutPrivileges(const std::string& configFile, const std::string& alias,
                                    const std::string& keyword) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return "fork failed";
  }
  if (child == 0) {
    ::close(report[0]);
    std::string said;
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      said = std::string("cannot give up root: ") + std::strerror(errno);
    } else {
      auto value = readerFor(configFile).get(alias, keyword);
      said = value ? "value: " + *value : "error: " + value.error().message;
    }
    std::size_t done = 0;
    while (done < said.size()) {
      ssize_t n = ::write(report[1], said.data() + done, said.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + said;
  return said;
}

TEST(SshConfigUnusable, PermissionDeniedFileFailsEveryLookup) {
  TempDir dir;
  // The child may be another user: it must be able to reach the files, so
  // that only each file's own mode decides.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  struct Case {
    int mode;
    std::string keyword;
    std::string said;  // how the child's report begins
  };
  const std::vector<Case> cases = {
      {0644, "user", "value: cs-user"},
      {0000, "user", "error: "},
      {0000, "hostname", "error: "},
      {0000, "identityfile", "error: "},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string file =
        dir.write("config-" + std::to_string(i), "Host cs\n  User cs-user\n", c.mode);
    std::string said = lookupWithoutPrivileges(file, "cs", c.keyword);
    EXPECT_TRUE(said.starts_with(c.said)) << c.mode << " " << c.keyword << ": " << said;
    if (c.mode == 0000) {
      EXPECT_NE(said.find("Permission denied"), std::string::npos) << c.keyword << ": " << said;
    }
  }
}

TEST(SshConfigUnusable, AFileThatIsNoRegularFileOrIsHugeFailsEveryLookup) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: its size is all that is read before it is refused.
  const std::string huge = dir.write("huge", "Host *\n  User huge\n");
  ASSERT_EQ(::truncate(huge.c_str(), 4 * 1024 * 1024 + 1), 0);
  const std::string header = "Host *\n  User at-limit\n#";
  const std::string atLimit =
      dir.write("at-limit", header + std::string(4 * 1024 * 1024 - header.size() - 1, 'x') + "\n");
  const std::string zeroLink = dir.path() + "/zero-link";
  ASSERT_EQ(::symlink("/dev/zero", zeroLink.c_str()), 0);
  const std::string includesZero = dir.write("includes-zero", "Include /dev/zero\n");
  const std::string includesFifo = dir.write("includes-fifo", "Include " + fifo + "\n");
  const std::string includesHuge = dir.write("includes-huge", "Include huge\n");

  struct Case {
    std::string file;
    std::string messagePart;  // empty: the file is usable
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {zeroLink, "read " + zeroLink + ": not a regular file"},
      {fifo, "read " + fifo + ": not a regular file"},
      {huge, "read " + huge + ": larger than 4194304 bytes"},
      {includesZero, "read /dev/zero: not a regular file"},
      {includesFifo, "read " + fifo + ": not a regular file"},
      {includesHuge, "larger than 4194304 bytes"},
      {atLimit, ""},
  };
  for (const Case& c : cases) {
    auto value = readerFor(c.file, "", dir.path()).get("cs", "user");
    if (c.messagePart.empty()) {
      EXPECT_EQ(value.value_or("<error>"), "at-limit") << c.file;
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.file;
    EXPECT_NE(value.error().message.find(c.messagePart), std::string::npos)
        << value.error().message;
  }
}

// The size bound holds for a file with everything it includes: one file
// included over and over, or includes fanning out level after level, must
// not multiply it.
TEST(SshConfigUnusable, IncludesTogetherAreBoundLikeOneFile) {
  TempDir dir;
  const std::string megabyte = "#" + std::string(1024 * 1024 - 2, 'x') + "\n";
  dir.write("one-mib", megabyte);
  auto includes = [](const std::string& name, int times) {
    std::string text = "Host *\n  User bound\n";
    for (int i = 0; i < times; ++i)
      text += "Include " + name + "\n";
    return text;
  };
  // Four levels, each including the next eight times, over a 16 KiB leaf:
  // 64 MiB once every include is followed, from files of a few hundred bytes.
  dir.write("level5", "#" + std::string(16 * 1024 - 2, 'x') + "\n");
  for (int level = 4; level >= 1; --level)
    dir.write("level" + std::to_string(level), includes("level" + std::to_string(level + 1), 8));

  struct Case {
    std::string text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {includes("one-mib", 3), true},   {includes("one-mib", 5), false},
      {includes("one-mib", 60), false}, {includes("level1", 1), false},
      {includes("level4", 1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.rfind("Include")));
    const std::string config = dir.write("config", c.text);
    auto value = readerFor(config, "", dir.path()).get("cs", "user");
    if (c.usable) {
      EXPECT_EQ(value.value_or("<error>"), "bound");
      continue;
    }
    ASSERT_FALSE(value.has_value());
    EXPECT_NE(value.error().message.find("with its includes is larger than 4194304 bytes"),
              std::string::npos)
        << value.error().message;
  }
}

// Files and Include patterns cost against the same bound even when empty:
// thousands of empty files named thousands of times, or a tree of includes
// that names them over and over, would otherwise be seconds and hundreds of
// megabytes of work. A file counts 4096 bytes, a pattern 1024.
TEST(SshConfigUnusable, EmptyIncludedFilesAndIncludePatternsCountAgainstTheBound) {
  TempDir dir;
  for (int i = 0; i < 1100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "e/%04d", i);
    dir.write(name, "");
  }
  // A tree: each level names the next one sixteen times, 16^3 files at the bottom.
  dir.write("t3", "");
  for (int level = 2; level >= 0; --level) {
    std::string text;
    for (int i = 0; i < 16; ++i)
      text += "Include t" + std::to_string(level + 1) + "\n";
    dir.write("t" + std::to_string(level), text);
  }
  const auto lines = [](const std::string& line, int times) {
    std::string text = "Host *\n  User bound\n";
    for (int i = 0; i < times; ++i)
      text += line + "\n";
    return text;
  };
  std::string manyPatterns;
  for (int i = 0; i < 5000; ++i)
    manyPatterns += " nothing-*";

  struct Case {
    const char* name;
    std::string text;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"a thousand empty files", lines("Include e/0*", 1), true},
      {"eleven hundred empty files", lines("Include e/*", 1), false},
      {"the same empty files named again and again", lines("Include e/00*", 20), false},
      {"a tree of empty files", lines("Include t0", 1), false},
      {"two levels of the tree", lines("Include t1", 1), true},
      {"four thousand patterns", lines("Include nothing-*", 4000), true},
      {"five thousand patterns", lines("Include nothing-*", 5000), false},
      {"five thousand patterns on one line", lines("Include" + manyPatterns, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.write("config", c.text);
    auto value = readerFor(config, "", dir.path()).get("cs", "user");
    if (c.usable) {
      EXPECT_EQ(value.value_or("<error>"), "bound") << (value ? "" : value.error().message);
      continue;
    }
    ASSERT_FALSE(value.has_value());
    EXPECT_NE(value.error().message.find(
                  "the configuration with its includes is larger than 4194304 bytes, counting "
                  "1024 for each Include pattern and 4096 for each file it names"),
              std::string::npos)
        << value.error().message;
  }
}

TEST(SshConfigUnusable, DevNullReadsAsEmpty) {
  SshConfigReader reader = readerFor("/dev/null");
  EXPECT_EQ(valueOf(reader, "cs", "identityfile"), "~/.ssh/identity");
}

TEST(SshConfigProcess, CurrentUserFilesSitUnderHomeAndEtc) {
  SshConfigFiles files = currentUserSshConfigFiles();
  EXPECT_EQ(files.systemFile, "/etc/ssh/ssh_config");
  EXPECT_EQ(files.systemScope.includeDir, "/etc/ssh");
  EXPECT_FALSE(files.systemScope.userFile);
  ASSERT_FALSE(files.userScope.homeDir.empty());
  EXPECT_EQ(files.userFile, files.userScope.homeDir + "/.ssh/config");
  EXPECT_EQ(files.userScope.includeDir, files.userScope.homeDir + "/.ssh");
  EXPECT_TRUE(files.userScope.userFile);
}

}  // namespace
}  // namespace vexa::launch
