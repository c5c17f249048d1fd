#include "launch/destinations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "launch/ssh_config_parser.h"
#include "support/run_program.h"

namespace vexa::launch {
namespace {

using vexa::testing::TempDir;

// The launchers' split takes the host between the first and the second "@";
// ssh's own, which the proxy must share, the host after the last "@",
// whatever the user holds before it.
TEST(ParseSshAddress, SplitsAtTheAtSignAsTheLaunchersOrAsSshDoes) {
  struct Case {
    std::string addr;
    SshAddress launchers, ssh;
  };
  const std::vector<Case> cases = {
      {"user1@cs", {"user1", "cs"}, {"user1", "cs"}},
      {"a@b@c", {"a", "b"}, {"a@b", "c"}},
      {"cs", {"", ""}, {"", ""}},
      {"@cs", {"", "cs"}, {"", "cs"}},
      {"u@", {"u", ""}, {"u", ""}},
      {"@@c", {"", ""}, {"@", "c"}},
      {"", {"", ""}, {"", ""}},
      {"u@cs:/p", {"u", "cs:/p"}, {"u", "cs:/p"}},
  };
  for (const Case& c : cases) {
    for (const auto& [parse, want] :
         {std::pair{&ParseSshAddress, c.launchers}, std::pair{&ParseSshClientAddress, c.ssh}}) {
      SshAddress got = parse(c.addr);
      EXPECT_EQ(got.user, want.user) << c.addr;
      EXPECT_EQ(got.host, want.host) << c.addr;
    }
  }
}

TEST(ParseSftpAddress, SplitsAtTheAtSignThenTheColon) {
  struct Case {
    std::string addr, user, host, path;
  };
  const std::vector<Case> cases = {
      {"u@cs:/data/x", "u", "cs", "/data/x"},
      {"u@cs:/a:b", "u", "cs", "/a"},
      {"u@cs", "u", "cs", ""},
      {"cs:/data", "", "", ""},
      {"u@cs:", "u", "cs", ""},
      {"@cs:/p", "", "cs", "/p"},
      {"a@b:/x@c:/y", "a", "b", "/x"},
      {"u@", "u", "", ""},
  };
  for (const Case& c : cases) {
    SftpAddress got = ParseSftpAddress(c.addr);
    EXPECT_EQ(got.user, c.user) << c.addr;
    EXPECT_EQ(got.host, c.host) << c.addr;
    EXPECT_EQ(got.path, c.path) << c.addr;
  }
}

TEST(SplitRemoteFileArg, PathOnlyWithExactlyOneColon) {
  struct Case {
    std::string arg, aliasText, remotePath;
  };
  const std::vector<Case> cases = {
      {"u@cs:/home/u/f", "u@cs", "/home/u/f"},
      {"u@cs:/a:b", "u@cs", ""},
      {"myalias:dir", "myalias", "dir"},
      {"u@cs:", "u@cs", ""},
      {":/p", "", "/p"},
      {"nocolon", "nocolon", ""},
  };
  for (const Case& c : cases) {
    RemoteFileArg got = splitRemoteFileArg(c.arg);
    EXPECT_EQ(got.aliasText, c.aliasText) << c.arg;
    EXPECT_EQ(got.remotePath, c.remotePath) << c.arg;
  }
}

SshConfigLookup lookupIn(const SshConfigReader& reader) {
  return [&reader](std::string_view alias, std::string_view keyword) {
    return reader.get(alias, keyword);
  };
}

SshConfigReader fixtureReader(const std::string& userFile) {
  SshConfigFiles files;
  files.userFile = userFile;
  files.userScope = {vexa::testing::sourceDir() + "/tests/fixtures/ssh_config", "/nonexistent",
                     true};
  return SshConfigReader::open(files);
}

TEST(ResolveAlias, TypedPartsWinOverTheConfiguration) {
  SshConfigReader reader =
      fixtureReader(vexa::testing::sourceDir() + "/tests/fixtures/ssh_config/resolve.conf");
  struct Case {
    std::string text;
    AddressSyntax syntax;
    ResolvedDestination expected;
  };
  const std::vector<Case> cases = {
      // Host cs does not match the text user1@cs; Host * does.
      {"user1@cs", AddressSyntax::Ssh, {"user1", "cs", "~/.ssh/id_star", ""}},
      {"@cs", AddressSyntax::Ssh, {"star-user", "cs", "~/.ssh/id_star", ""}},
      {"cs", AddressSyntax::Ssh, {"cs-user", "cs-center", "~/.ssh/id_star", ""}},
      {"myalias", AddressSyntax::Ssh, {"alias-user", "c9", "~/.ssh/id_alias", ""}},
      {"nohost", AddressSyntax::Ssh, {"only-user", "", "~/.ssh/id_star", ""}},
      {"u@", AddressSyntax::Ssh, {"u", "", "~/.ssh/id_star", ""}},
      {"u@cs:/data/x", AddressSyntax::Sftp, {"u", "cs", "~/.ssh/id_star", "/data/x"}},
      {"@c9:/p", AddressSyntax::Sftp, {"star-user", "c9", "~/.ssh/id_star", "/p"}},
      {"myalias", AddressSyntax::Sftp, {"alias-user", "c9", "~/.ssh/id_alias", ""}},
      // The ssh parser never yields a path, whatever the text holds.
      {"u@cs:/data", AddressSyntax::Ssh, {"u", "cs:/data", "~/.ssh/id_star", ""}},
  };
  for (const Case& c : cases) {
    ResolvedDestination got = resolveAlias(c.text, c.syntax, lookupIn(reader));
    EXPECT_EQ(got.User, c.expected.User) << c.text;
    EXPECT_EQ(got.Host, c.expected.Host) << c.text;
    EXPECT_EQ(got.IdentityFile, c.expected.IdentityFile) << c.text;
    EXPECT_EQ(got.RemotePath, c.expected.RemotePath) << c.text;
  }
}

TEST(ResolveAlias, AsksForTheThreeKeywordsWithTheWholeText) {
  std::vector<std::string> asked;
  SshConfigLookup recorder = [&asked](std::string_view alias, std::string_view keyword) {
    asked.push_back(std::string(alias) + "|" + std::string(keyword));
    return base::Result<std::string>(std::string());
  };
  resolveAlias("u@cs:/data", AddressSyntax::Sftp, recorder);
  EXPECT_EQ(asked, (std::vector<std::string>{"u@cs:/data|user", "u@cs:/data|hostname",
                                             "u@cs:/data|identityfile"}));
}

TEST(ResolveAlias, NoConfigurationGivesTheDefaultKeyFile) {
  TempDir dir;
  SshConfigReader reader = fixtureReader(dir.path() + "/missing");
  ResolvedDestination got = resolveAlias("cs", AddressSyntax::Ssh, lookupIn(reader));
  EXPECT_EQ(got.User, "");
  EXPECT_EQ(got.Host, "");
  EXPECT_EQ(got.IdentityFile, "~/.ssh/identity");
}

TEST(ResolveAlias, AnUnusableConfigurationCountsAsEmpty) {
  TempDir dir;
  std::string folder = dir.path() + "/config";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  SshConfigReader reader = fixtureReader(folder);
  ResolvedDestination typed = resolveAlias("u@cs:/p", AddressSyntax::Sftp, lookupIn(reader));
  EXPECT_EQ(typed.User, "u");
  EXPECT_EQ(typed.Host, "cs");
  EXPECT_EQ(typed.RemotePath, "/p");
  EXPECT_EQ(typed.IdentityFile, "");  // not even the default
  ResolvedDestination bare = resolveAlias("myalias", AddressSyntax::Ssh, lookupIn(reader));
  EXPECT_EQ(bare.User, "");
  EXPECT_EQ(bare.Host, "");
}

}  // namespace
}  // namespace vexa::launch
