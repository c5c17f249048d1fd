#include "launch/ssh_config_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launch/ssh_config_parser.h"
#include "support/run_program.h"

namespace vexa::launch {
namespace {

const std::vector<access::cluster> kCenters = {
    {"CENTER ONE", "one", "one-long", true, ""},
    {"CENTER TWO", "two", "two", true, ""},
    // Its long name is what the first center's transfer alias would be.
    {"CENTER THREE", "three", "one-files", true, ""},
};

// The lines of the blocks whose Host line is `hostLine`.
std::vector<std::string> block(const std::string& text, const std::string& hostLine) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Host ")) inside = line == hostLine;
    if (inside && !line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SshConfigText, APinnedCenterBlockHoldsEveryOption) {
  SshConfigChoices choices{"/usr/bin/vexa_cloud", "zhangsan", "/home/z/.ssh/id", {}};
  base::Result<std::string> text = sshConfigText(choices, kCenters);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(block(*text, "Host one one-long"),
            (std::vector<std::string>{
                "Host one one-long",
                "    HostName one",
                "    User zhangsan",
                "    IdentityFile /home/z/.ssh/id",
                "    IdentitiesOnly yes",
                "    ProxyCommand '/usr/bin/vexa_cloud' proxy %r@one",
                "    ControlMaster auto",
                "    ControlPath ~/.ssh/vexa-%C",
                "    ControlPersist 10m",
                "    ServerAliveInterval 30",
                "    HostKeyAlias vexa_cloud-one",
                "    CheckHostIP no",
                "    StrictHostKeyChecking accept-new",
                "    UserKnownHostsFile ~/.ssh/vexa_cloud_known_hosts",
            }));
  // The transfer alias: its own route kind and shared login, the same pinned key.
  // one-files is a center's name, so only one-long-files stands for it.
  EXPECT_EQ(block(*text, "Host one-long-files"),
            (std::vector<std::string>{
                "Host one-long-files",
                "    HostName one",
                "    User zhangsan",
                "    IdentityFile /home/z/.ssh/id",
                "    IdentitiesOnly yes",
                "    ProxyCommand '/usr/bin/vexa_cloud' proxy --transfer %r@one",
                "    ControlMaster auto",
                "    ControlPath ~/.ssh/vexa-files-%C",
                "    ControlPersist 10m",
                "    ServerAliveInterval 30",
                "    HostKeyAlias vexa_cloud-one",
                "    CheckHostIP no",
                "    StrictHostKeyChecking accept-new",
                "    UserKnownHostsFile ~/.ssh/vexa_cloud_known_hosts",
            }));
}

struct TextCase {
  const char* name;
  SshConfigChoices choices;
  std::string hostLine;
  std::vector<std::string> present;  // lines of that block
  std::vector<std::string> absent;   // texts no line of that block holds
};

TEST(SshConfigText, OptionsAsChosen) {
  const std::vector<TextCase> cases = {
      {"no user and no key: ssh's own defaults",
       {"/p/vexa_cloud", "", "", {}},
       "Host two",
       {"    ProxyCommand '/p/vexa_cloud' proxy %r@two"},
       {"    User ", "IdentityFile", "IdentitiesOnly"}},
      {"one center unpinned, named in another case",
       {"/p/vexa_cloud", "", "", {"TWO"}},
       "Host two-files",
       {"    StrictHostKeyChecking no", "    UserKnownHostsFile /dev/null"},
       {"HostKeyAlias", "accept-new"}},
      {"the others stay pinned",
       {"/p/vexa_cloud", "", "", {"two"}},
       "Host one one-long",
       {"    StrictHostKeyChecking accept-new", "    HostKeyAlias vexa_cloud-one"},
       {"/dev/null"}},
      {"all unpinned",
       {"/p/vexa_cloud", "", "", {"all"}},
       "Host three one-files",
       {"    StrictHostKeyChecking no"},
       {"HostKeyAlias"}},
      {"blanks, a quote and a percent in the program's path",
       {"/opt/my tools/it's 100%/vexa_cloud", "", "", {}},
       "Host two",
       {"    ProxyCommand '/opt/my tools/it'\\''s 100%%/vexa_cloud' proxy %r@two"},
       {}},
      {"a key path with blanks and a percent",
       {"/p/vexa_cloud", "u", "/home/u/my keys/50%.id", {}},
       "Host two",
       {"    IdentityFile \"/home/u/my keys/50%%.id\""},
       {}},
      {"short and long name alike: one name per Host line",
       {"/p/vexa_cloud", "", "", {}},
       "Host two-files",
       {"    ProxyCommand '/p/vexa_cloud' proxy --transfer %r@two"},
       {}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> text = sshConfigText(c.choices, kCenters);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const std::vector<std::string> lines = block(*text, c.hostLine);
    ASSERT_FALSE(lines.empty()) << "no block " << c.hostLine << " in\n" << *text;
    for (const std::string& wanted : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << wanted;
    }
    for (const std::string& unwanted : c.absent) {
      for (const std::string& line : lines)
        EXPECT_EQ(line.find(unwanted), std::string::npos) << line;
    }
  }
}

TEST(SshConfigText, RefusesWhatTheFileCannotCarry) {
  const std::vector<std::pair<SshConfigChoices, std::string>> cases = {
      {{"/p/v", "", "", {"nowhere"}}, "\"nowhere\" is not found in centers."},
      {{"/p/v", "", "/k/a\"b", {}},
       "the identity file \"/k/a\\\"b\" cannot be written into an ssh configuration"},
      {{"/p/v", "", "/k/a\nHost *", {}},
       "the identity file \"/k/a\\nHost *\" cannot be written into an ssh configuration"},
      {{"/p/v", "two words", "", {}},
       "the account \"two words\" cannot be written into an ssh configuration"},
  };
  for (const auto& [choices, message] : cases) {
    base::Result<std::string> text = sshConfigText(choices, kCenters);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, message);
  }
}

TEST(SshConfigText, ReadsBackThroughTheLaunchersOwnConfigurationReader) {
  // ~/.ssh/config includes this file, so the launchers read it too: a file
  // their reader refused would empty every alias lookup.
  SshConfigChoices choices{"/opt/my tools/it's/vexa_cloud", "u", "/home/u/my keys/id", {}};
  base::Result<std::string> text = sshConfigText(choices, kCenters);
  ASSERT_TRUE(text.has_value());
  base::Result<SshConfig> parsed = SshConfig::parse(*text, "generated", {"/h/.ssh", "/h", true});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->find("one-long-files", "hostname"), "one");
  EXPECT_EQ(parsed->find("two", "identityfile"), "/home/u/my keys/id");
  EXPECT_EQ(parsed->find("user@two", "user"), std::nullopt);
}

TEST(InstallInclude, PutsTheLineOnTopOnceAndKeepsABackup) {
  testing::TempDir dir;
  const std::string original = "Host work\n    User me\n";
  const std::string config = dir.write(".ssh/config", original, 0600);

  base::Result<bool> first = installInclude(config);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(*first);
  const std::string installed = readFile(config);
  EXPECT_EQ(installed, includeLine() + "\n\n" + original);
  EXPECT_EQ(readFile(config + std::string(kIncludeBackupSuffix)), original);
  struct stat status {};
  ASSERT_EQ(::stat(config.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  base::Result<bool> second = installInclude(config);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(readFile(config), installed);
  // Nothing else is left in the folder: no temporary files, one backup.
  std::vector<std::string> names;
  DIR* folder = ::opendir((dir.path() + "/.ssh").c_str());
  ASSERT_NE(folder, nullptr);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.' || std::string(entry->d_name).size() > 2) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "config.vexa_cloud-backup"}));
}

TEST(InstallInclude, MakesAMissingFilePrivate) {
  testing::TempDir dir;
  dir.write(".ssh/keep", "");
  const std::string config = dir.path() + "/.ssh/config";
  base::Result<bool> done = installInclude(config);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(*done);
  EXPECT_EQ(readFile(config), includeLine() + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(config.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace vexa::launch
