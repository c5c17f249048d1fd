#include "launch/transfer_operands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launch/scp.h"
#include "launch/sshfs.h"
#include "support/run_program.h"

namespace vexa::launch {
namespace {

// A configuration given as alias -> keyword -> value; every lookup is counted.
struct FakeConfig {
  std::map<std::string, std::map<std::string, std::string>> hosts;
  int lookups = 0;

  SshConfigLookup lookup() {
    return [this](std::string_view alias, std::string_view keyword) -> base::Result<std::string> {
      ++lookups;
      auto host = hosts.find(std::string(alias));
      if (host != hosts.end()) {
        auto value = host->second.find(std::string(keyword));
        if (value != host->second.end()) return value->second;
      }
      return keyword == "identityfile" ? "~/.ssh/identity" : "";
    };
  }
};

TEST(TransferOperands, DirectionRemoteArgumentAndLocalOperands) {
  struct Case {
    std::vector<std::string> args;
    bool upload;
    std::string user, host, path;
    std::vector<std::string> fileArgs;
  };
  const std::vector<Case> cases = {
      {{"file1", "file2", "u@c9:/home/u/"}, true, "u", "c9", "/home/u/", {"file1", "file2"}},
      {{"file1", "u@c9:/home/u/f"}, true, "u", "c9", "/home/u/f", {"file1"}},
      {{"u@c9:/home/u/f", "/data"}, false, "u", "c9", "/home/u/f", {"/data"}},
      // A colon after a "/" is part of a local name, wherever it stands.
      {{"./local:name", "u@c9:/p"}, true, "u", "c9", "/p", {"./local:name"}},
      {{"/data/a:b", "u@c9:/p"}, true, "u", "c9", "/p", {"/data/a:b"}},
      {{"u@c9:/p", "out/x:y"}, false, "u", "c9", "/p", {"out/x:y"}},
      // A remote-looking local name between the two is only a local operand.
      {{"a.txt", "u@h:src", "u@c9:/p"}, true, "u", "c9", "/p", {"a.txt", "u@h:src"}},
      // An alias from the configuration supplies account and center.
      {{"center9:/data", "dest"}, false, "alice", "c9", "/data", {"dest"}},
      // Typed parts win over the configuration for the same text.
      {{"bob@center9:/data", "dest"}, false, "bob", "center9", "/data", {"dest"}},
      // Only the missing part comes from the configuration.
      {{"@c9:/p", "dest"}, false, "cfguser", "c9", "/p", {"dest"}},
  };
  for (const Case& c : cases) {
    FakeConfig config;
    config.hosts["local"] = {{"user", "lu"}, {"hostname", "lc"}};
    config.hosts["center9"] = {{"user", "alice"}, {"hostname", "c9"}};
    config.hosts["bob@center9"] = {{"user", "carol"}, {"hostname", "elsewhere"}};
    config.hosts["@c9"] = {{"user", "cfguser"}};
    std::optional<TransferOperands> got = analyseTransferOperands(c.args, "", config.lookup());
    ASSERT_TRUE(got) << c.args.front();
    EXPECT_EQ(got->IsUpload, c.upload) << c.args.front();
    EXPECT_EQ(got->User, c.user) << c.args.front();
    EXPECT_EQ(got->Host, c.host) << c.args.front();
    EXPECT_EQ(got->RemotePath, c.path) << c.args.front();
    EXPECT_EQ(got->FileArgs, c.fileArgs) << c.args.front();
    EXPECT_EQ(got->IdentityFile, "~/.ssh/identity") << c.args.front();
  }
}

TEST(TransferOperands, SyntaxErrors) {
  struct Case {
    std::vector<std::string> args;
    bool readsConfiguration;
  };
  const std::vector<Case> cases = {
      {{"file1", "file2"}, false},  // no remote argument at all
      {{"u@c9:/home/u/f"}, false},  // a download without its target
      // A download has one target: an operand after it would be dropped
      // without a word, and one that names a remote file made a local file.
      {{"u@c9:/home/u/f", "/data", "/tmp"}, false},
      {{"u@c9:a", "u@c9:b", "dir"}, false},
      {{"u@c9:/f", "a", "b", "c"}, false},
      {{"u@c9:", "dest"}, true},        // empty path
      {{"u@c9:/a:b", "dest"}, true},    // two colons: no path
      {{"file", "u@c9:"}, true},        // upload to an empty path
      {{"u@:/p", "dest"}, true},        // no center
      {{"@c9:/p", "dest"}, true},       // no account, none configured
      {{"nocenter:/p", "dest"}, true},  // an alias without a host name
      // A remote file argument at both ends: a wildcard that put a local
      // "u@c9:plant" first must not turn the upload into a download.
      {{"u@c9:plant", "zz.txt", "u@c9:dir/"}, false},
      {{"local:name", "u@c9:/p"}, false},
      {{"u@c9:/f", "u@c9:/g"}, false},
  };
  for (const Case& c : cases) {
    FakeConfig config;
    config.hosts["nocenter"] = {{"user", "alice"}};
    EXPECT_FALSE(analyseTransferOperands(c.args, "", config.lookup())) << c.args.front();
    EXPECT_EQ(config.lookups > 0, c.readsConfiguration) << c.args.front();
  }
}

TEST(TransferOperands, IdentityOptionIsCheckedOnlyAfterTheSyntaxCheck) {
  vexa::testing::TempDir dir;
  std::string key = dir.write("key", "k", 0644);
  auto mode = [&] {
    struct stat st {};
    stat(key.c_str(), &st);
    return st.st_mode & 07777;
  };
  FakeConfig config;
  config.hosts["u@c9"] = {{"identityfile", "~/.ssh/configured"}};

  EXPECT_FALSE(analyseTransferOperands({"u@c9:", "dest"}, key, config.lookup()));
  EXPECT_EQ(mode(), 0644u) << "a rejected destination must not touch the key file";

  std::optional<TransferOperands> missing =
      analyseTransferOperands({"u@c9:/p", "dest"}, dir.path() + "/absent", config.lookup());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->IdentityFile, "~/.ssh/configured");

  std::optional<TransferOperands> given =
      analyseTransferOperands({"u@c9:/p", "dest"}, key, config.lookup());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->IdentityFile, key);
  EXPECT_EQ(mode(), 0600u);
}

TEST(TransferOperands, LocalNamesTheToolsWouldMisreadGoThroughTheCurrentFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.txt", "plain.txt"},
      {"/abs/a:b", "/abs/a:b"},
      {"dir/a:b", "dir/a:b"},
      {"-rf", "./-rf"},
      {"u@elsewhere:src", "./u@elsewhere:src"},
      {"host:", "./host:"},
      {":x", "./:x"},
      {"rsync://h/m", "./rsync://h/m"},
      {"h::module", "./h::module"},
  };
  for (const auto& [name, operand] : cases)
    EXPECT_EQ(localOperand(name), operand) << name;

  // Every local operand of either direction goes through the same rule.
  std::vector<std::string> upload;
  appendTransferOperands(upload, {"u@h:src", "a"}, "R", true);
  EXPECT_EQ(upload, (std::vector<std::string>{"./u@h:src", "a", "R"}));
  std::vector<std::string> download;
  appendTransferOperands(download, {"u@h:dst"}, "R", false);
  EXPECT_EQ(download, (std::vector<std::string>{"R", "./u@h:dst"}));
}

TEST(TransferSyntaxErrors, AreExactTexts) {
  const std::string scp = scpSyntaxError;
  EXPECT_EQ(scp.size(), 183u);
  EXPECT_EQ(scp,
            "Syntax error: user, center or file is empty\n\t\teg. download file:\\n vexa_cloud scp "
            "user@center:/home/file1 file2 \\n\n\t\teg. upload file:\\n vexa_cloud scp file1 "
            "user@center:/home/file2 \\n");
  const std::string sshfs = sshfsSyntaxError;
  EXPECT_EQ(sshfs.size(), 106u);
  EXPECT_EQ(sshfs,
            "Syntax error: user, center or file is empty\n\t\teg.\\n vexa_cloud sshfs "
            "user@center:/home/file1 mountpoint \\n");

  // Neither constructor gets as far as the configuration with these operands.
  base::Result<LaunchPlan> scpFailure = newScpCommand({.operands = {"a", "b"}});
  ASSERT_FALSE(scpFailure);
  EXPECT_EQ(scpFailure.error().message, scp);
  base::Result<LaunchPlan> sshfsFailure = newSshfsCommand({.operands = {"u@c:/d"}});
  ASSERT_FALSE(sshfsFailure);
  EXPECT_EQ(sshfsFailure.error().message, sshfs);
}

}  // namespace
}  // namespace vexa::launch
