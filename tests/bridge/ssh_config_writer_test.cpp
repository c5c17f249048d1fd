#include "bridge/ssh_config_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "bridge/ssh_config_check.h"
#include "launch/process_runner.h"
#include "launch/ssh_config_parser.h"
#include "support/run_program.h"

namespace vexa::bridge {
namespace {

const std::vector<access::cluster> kCenters = {
    {"CENTER ONE", "one", "one-long", true, ""},
    {"CENTER TWO", "two", "two", true, ""},
    // Its long name is what the first center's transfer alias would be.
    {"CENTER THREE", "three", "one-files", true, ""},
};

// The lines of the blocks whose Host (or Match) line is `hostLine`.
std::vector<std::string> block(const std::string& text, const std::string& hostLine) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("Host ") || line.starts_with("Match ")) inside = line == hostLine;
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
                "    CanonicalizeHostname no",
                "    User zhangsan",
                "    IdentityFile \"/home/z/.ssh/id\"",
                "    IdentitiesOnly yes",
                "    ProxyCommand '/usr/bin/vexa_cloud' proxy '%r'@one",
                "    ControlMaster auto",
                "    ControlPath ~/.ssh/vxl-%C",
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
                "    CanonicalizeHostname yes",
                "    User zhangsan",
                "    IdentityFile \"/home/z/.ssh/id\"",
                "    IdentitiesOnly yes",
                "    ProxyCommand '/usr/bin/vexa_cloud' proxy --transfer '%r'@one",
                "    ControlMaster auto",
                "    ControlPath ~/.ssh/vxf-%C",
                "    ControlPersist 10m",
                "    ServerAliveInterval 30",
                "    HostKeyAlias vexa_cloud-one",
                "    CheckHostIP no",
                "    StrictHostKeyChecking accept-new",
                "    UserKnownHostsFile ~/.ssh/vexa_cloud_known_hosts",
            }));
  // Before a transfer alias looks for its shared login, the login is started
  // at the socket its ControlPath names, for the user ssh settled on.
  const std::string ahead =
      "Match canonical originalhost one-long-files,two-files,three-files,one-files-files exec "
      "\"'/usr/bin/vexa_cloud' open --ahead %d/.ssh/vxf-%C '%r'@%n\"";
  EXPECT_EQ(block(*text, ahead).front(), ahead);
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
       {"    ProxyCommand '/p/vexa_cloud' proxy '%r'@two"},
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
       {"    ProxyCommand '/opt/my tools/it'\\''s 100%%/vexa_cloud' proxy '%r'@two"},
       {}},
      {"backslashes in the program's path, one before a quote",
       {"/opt/a\\'b\\/vexa_cloud", "", "", {}},
       "Host two",
       {"    ProxyCommand '/opt/a'\\\\''\\''b'\\\\'/vexa_cloud' proxy '%r'@two"},
       {}},
      {"a key path with blanks and a percent",
       {"/p/vexa_cloud", "u", "/home/u/my keys/50%.id", {}},
       "Host two",
       {"    IdentityFile \"/home/u/my keys/50%%.id\""},
       {}},
      {"a key path with quotes, a backslash, a comma and a command",
       {"/p/vexa_cloud", "u", "/k/it's \"a\"\\b,$(touch x)", {}},
       "Host two",
       {"    IdentityFile \"/k/it's \\\"a\\\"\\\\b,$(touch x)\""},
       {}},
      {"an account name of every kind of character it may hold",
       {"/p/vexa_cloud", "Zhang.san_2-b", "", {}},
       "Host two",
       {"    User Zhang.san_2-b"},
       {}},
      {"short and long name alike: one name per Host line",
       {"/p/vexa_cloud", "", "", {}},
       "Host two-files",
       {"    ProxyCommand '/p/vexa_cloud' proxy --transfer '%r'@two"},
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
  const std::string account =
      "\" is refused: an account holds only letters, digits, \".\", \"_\" "
      "and \"-\", and does not begin with \"-\"";
  const std::vector<std::pair<SshConfigChoices, std::string>> cases = {
      {{"/p/v", "", "", {"nowhere"}}, "\"nowhere\" is not found in centers."},
      {{"/p/v", "", "/k/a\nHost *", {}},
       "the identity file \"/k/a\\nHost *\" cannot be written into an ssh configuration"},
      {{"/p/v", "", "/k/${HOME}/id", {}},
       "the identity file \"/k/${HOME}/id\" cannot be written into an ssh configuration: ssh "
       "takes \"${\" in it for an environment variable"},
      {{"/p/v", "two words", "", {}}, "the account \"two words" + account},
      {{"/p/v", "o'neil", "", {}}, "the account \"o'neil" + account},
      {{"/p/v", "a$(touch${IFS}x)", "", {}}, "the account \"a$(touch${IFS}x)" + account},
      {{"/p/v", "#x", "", {}}, "the account \"#x" + account},
      {{"/p/v", "-oProxyCommand=x", "", {}}, "the account \"-oProxyCommand=x" + account},
      {{"/p/v", "a\"b", "", {}}, "the account \"a\\\"b" + account},
      {{"/p/v", "a@b", "", {}}, "the account \"a@b" + account},
      {{"/opt/new\nline/v", "zhangsan", "", {}},
       "this program's path \"/opt/new\\nline/v\" holds a line feed, which an ssh configuration "
       "cannot carry: move the program to a path without one"},
  };
  for (const auto& [choices, message] : cases) {
    SCOPED_TRACE(message);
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
  base::Result<launch::SshConfig> parsed =
      launch::SshConfig::parse(*text, "generated", {"/h/.ssh", "/h", true});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->find("one-long-files", "hostname"), "one");
  EXPECT_EQ(parsed->find("two", "identityfile"), "/home/u/my keys/id");
  EXPECT_EQ(parsed->find("user@two", "user"), std::nullopt);
}

// The next run of config keeps the options this one was given: the file
// carries them in its opening comment, one a line, each value as it was.
TEST(SshConfigText, CarriesTheOptionsItWasWrittenWithForTheNextRun) {
  struct Case {
    const char* name;
    SshConfigChoices choices;
    std::vector<std::string> lines;  // the comment lines that carry them
  };
  const std::vector<Case> cases = {
      {"none", {"/p/vexa_cloud", "", "", {}}, {}},
      {"all three",
       {"/p/vexa_cloud", "zhangsan", "/home/z/.ssh/id", {"two", "ONE-LONG"}},
       {"# vexa_cloud config: -l zhangsan", "# vexa_cloud config: -i /home/z/.ssh/id",
        "# vexa_cloud config: --unpinned two,ONE-LONG"}},
      {"a key path with every kind of character but a line feed",
       {"/p/vexa_cloud", "", "/k/ it's \"q\" #x,y -l z\\\t\r 100% ", {"all"}},
       {"# vexa_cloud config: -i /k/ it's \"q\" #x,y -l z\\\t\r 100% ",
        "# vexa_cloud config: --unpinned all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> text = sshConfigText(c.choices, kCenters);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    for (const std::string& line : c.lines) {
      EXPECT_NE(text->find("\n" + line + "\n"), std::string::npos) << line;
    }
    const SshConfigChoices remembered = rememberedChoices(*text);
    EXPECT_EQ(remembered.user, c.choices.user);
    EXPECT_EQ(remembered.identityFile, c.choices.identityFile);
    EXPECT_EQ(remembered.unpinned, c.choices.unpinned);
  }
}

TEST(RememberedChoices, ReadsTheOpeningCommentOnlyAndItsFirstValueOfEach) {
  struct Case {
    const char* name;
    std::string text;
    SshConfigChoices expected;  // user, identity file and unpinned centers
  };
  const std::vector<Case> cases = {
      {"an empty file", "", {}},
      {"a file written by hand", "Host one\n    User me\n", {}},
      {"the first of each, empty names dropped, other options passed over",
       "# vexa_cloud config: -l first\n"
       "# vexa_cloud config: -l second\n"
       "# vexa_cloud config: --unpinned one,,two\n"
       "# vexa_cloud config: --install\n"
       "#vexa_cloud config: -i /no/blank/after/the/hash\n",
       {"", "first", "", {"one", "two"}}},
      {"nothing after the opening comment",
       "# vexa_cloud config: -l me\n\nHost one\n# vexa_cloud config: -i /late\n",
       {"", "me", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SshConfigChoices remembered = rememberedChoices(c.text);
    EXPECT_EQ(remembered.user, c.expected.user);
    EXPECT_EQ(remembered.identityFile, c.expected.identityFile);
    EXPECT_EQ(remembered.unpinned, c.expected.unpinned);
  }
}

TEST(SshConfigText, PutsTheSocketsWhereTheyWereChosenToGo) {
  struct Case {
    const char* name;
    SocketPlace sockets;
    std::vector<std::string> present;  // lines of the block one-long-files
    std::vector<std::string> absent;   // texts no line of the file holds
  };
  const std::vector<Case> cases = {
      {"under ~/.ssh",
       {},
       {"    ControlMaster auto", "    ControlPath ~/.ssh/vxf-%C", "    ControlPersist 10m"},
       {"ControlPath none", "!exec", "Shared logins:"}},
      {"in a runtime folder",
       {"/run/user/1000", true, "they go in /run/user/1000"},
       {"    ControlMaster auto", "    ControlPath /run/user/1000/vxf-%C"},
       {}},
      {"nowhere",
       {"", false, "every connection logs in on its own"},
       {"    ControlMaster no", "    ControlPath none"},
       {"ControlPersist", "exec", "shares the first one's login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshConfigChoices choices{"/p/vexa_cloud", "", "", {}, c.sockets};
    base::Result<std::string> text = sshConfigText(choices, kCenters);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const std::vector<std::string> lines = block(*text, "Host one-long-files");
    for (const std::string& wanted : c.present) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end()) << wanted;
    }
    for (const std::string& unwanted : c.absent) {
      EXPECT_EQ(text->find(unwanted), std::string::npos) << unwanted;
    }
    // Why the sockets are not under ~/.ssh is in the file's opening comment.
    if (!c.sockets.why.empty()) {
      std::string comment;
      for (const std::string& line : base::split(*text, '\n')) {
        if (!line.starts_with("#")) break;
        comment += line.substr(1);
      }
      EXPECT_NE(comment.find(" Shared logins: " + c.sockets.why + "."), std::string::npos)
          << comment;
    }
  }
}

// A check made of the launchers' own reader, which keeps the first value as
// ssh does: whether the center "one" gets the pinning of the generated file.
IncludeCheck pinningOfOne(const launch::SshConfigScope& scope) {
  return [scope](const std::string& path) -> base::Status {
    base::Result<launch::SshConfig> config = launch::SshConfig::load(path, scope);
    if (!config) return std::unexpected(config.error());
    const std::string value = config->find("one", "stricthostkeychecking").value_or("nothing");
    if (value == "accept-new") return {};
    return base::fail("ssh -G one gives stricthostkeychecking " + value + " instead of accept-new");
  };
}

// A home folder with the generated file in its .ssh.
struct Home {
  testing::TempDir dir;
  launch::SshConfigScope scope{dir.path() + "/.ssh", dir.path(), true};
  std::string config = dir.path() + "/.ssh/config";

  Home() { dir.write(".ssh/vexa_cloud.conf", "Host one\n    StrictHostKeyChecking accept-new\n"); }

  // The names in .ssh other than the generated file.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(scope.includeDir)) {
      const std::string name = entry.path().filename().string();
      if (name != kGeneratedConfigName) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST(InstallInclude, PutsTheLineOnTopOnceAndKeepsABackup) {
  Home home;
  const std::string original = "Host work\n    User me\n";
  home.dir.write(".ssh/config", original, 0600);

  base::Result<IncludeInstall> first =
      installInclude(home.config, home.scope, pinningOfOne(home.scope));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->change, IncludeInstall::Change::Added);
  EXPECT_EQ(first->backup, home.config + std::string(kIncludeBackupSuffix));
  const std::string installed = readFile(home.config);
  EXPECT_EQ(installed, includeLine() + "\n\n" + original);
  EXPECT_EQ(readFile(home.config + std::string(kIncludeBackupSuffix)), original);
  struct stat status {};
  ASSERT_EQ(::stat(home.config.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  base::Result<IncludeInstall> second =
      installInclude(home.config, home.scope, pinningOfOne(home.scope));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->change, IncludeInstall::Change::None);
  EXPECT_EQ(readFile(home.config), installed);
  // No temporary files, one backup.
  EXPECT_EQ(home.names(), (std::vector<std::string>{"config", "config.vexa_cloud-backup"}));
}

TEST(InstallInclude, MakesAMissingFilePrivate) {
  Home home;
  base::Result<IncludeInstall> done =
      installInclude(home.config, home.scope, pinningOfOne(home.scope));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->change, IncludeInstall::Change::Added);
  EXPECT_EQ(done->backup, "");  // there was nothing to keep
  EXPECT_EQ(readFile(home.config), includeLine() + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(home.config.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(home.names(), (std::vector<std::string>{"config"}));
}

// An Include that ssh reads before any Host or Match line is found however
// it is spelt, and left alone.
TEST(InstallInclude, FindsTheIncludeInEverySpellingSshReads) {
  const std::vector<std::string> spellings = {
      "Include\t~/.ssh/vexa_cloud.conf\n",
      "  include   ~/.ssh/vexa_cloud.conf   \n",
      "Include=~/.ssh/vexa_cloud.conf\n",
      "Include \"~/.ssh/vexa_cloud.conf\"\n",
      "Include vexa_cloud.conf\n",
      "Include {HOME}/.ssh/vexa_cloud.conf\n",
      "Include ~/.ssh/other.conf ~/.ssh/vexa_cloud.conf\n",
      "# mine\nUser me\nInclude ~/.ssh/vexa_cloud.conf\nHost work\n  User me\n",
  };
  for (std::string text : spellings) {
    SCOPED_TRACE(text);
    Home home;
    if (const auto at = text.find("{HOME}"); at != std::string::npos) {
      text.replace(at, 6, home.dir.path());
    }
    home.dir.write(".ssh/config", text, 0600);
    base::Result<IncludeInstall> done =
        installInclude(home.config, home.scope, pinningOfOne(home.scope));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(done->change, IncludeInstall::Change::None);
    EXPECT_EQ(readFile(home.config), text);
    EXPECT_EQ(home.names(), (std::vector<std::string>{"config"}));
  }
}

// An Include that stands where ssh would take other values first is moved
// to the very top, the old line going when it included the generated file
// alone.
TEST(InstallInclude, MovesAnIncludeThatDoesNotServeToTheTop) {
  struct Case {
    const char* name;
    std::string text;
    std::string rest;  // what follows the new line and a blank line
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"after a Host * block that turns checking off",
       "Host *\n    StrictHostKeyChecking no\n    UserKnownHostsFile /dev/null\n"
       "Include ~/.ssh/vexa_cloud.conf\n",
       "Host *\n    StrictHostKeyChecking no\n    UserKnownHostsFile /dev/null\n",
       "at line 4 it stood inside a Host or Match block"},
      {"inside a Match block", "Match all\n\tInclude\t~/.ssh/vexa_cloud.conf\n", "Match all\n",
       "at line 2 it stood inside a Host or Match block"},
      {"inside a Host block, with another file on the same line",
       "Host work\n  Include ~/.ssh/vexa_cloud.conf work.conf\n",
       "Host work\n  Include ~/.ssh/vexa_cloud.conf work.conf\n",
       "at line 2 it stood inside a Host or Match block"},
      {"at the top level, after a line that turns checking off",
       "StrictHostKeyChecking no\nInclude ~/.ssh/vexa_cloud.conf\nHost work\n  User me\n",
       "StrictHostKeyChecking no\nHost work\n  User me\n",
       "where it stood, ssh -G one gives stricthostkeychecking no instead of accept-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.dir.write(".ssh/config", c.text, 0640);
    base::Result<IncludeInstall> done =
        installInclude(home.config, home.scope, pinningOfOne(home.scope));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(done->change, IncludeInstall::Change::Moved);
    EXPECT_EQ(done->reason, c.reason);
    EXPECT_EQ(readFile(home.config), includeLine() + "\n\n" + c.rest);
    EXPECT_EQ(readFile(done->backup), c.text);
    struct stat status {};
    ASSERT_EQ(::stat(home.config.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
  }
}

TEST(InstallInclude, ChangesNothingWhenTheNewFileWouldNotServeEither) {
  Home home;
  const std::string original = "Host work\n    User me\n";
  home.dir.write(".ssh/config", original, 0600);
  std::vector<std::string> checked;
  const IncludeCheck failing = [&](const std::string& path) -> base::Status {
    checked.push_back(readFile(path));
    return base::fail("ssh -G one fails: " + path + " line 1: Bad configuration option: x");
  };
  base::Result<IncludeInstall> done = installInclude(home.config, home.scope, failing);
  ASSERT_FALSE(done.has_value());
  // The file named is the one the user has, not the temporary one checked.
  EXPECT_EQ(done.error().message,
            home.config +
                " is left as it was: even with the Include at its top, ssh -G one fails: " +
                home.config + " line 1: Bad configuration option: x");
  EXPECT_EQ(checked, (std::vector<std::string>{includeLine() + "\n\n" + original}));
  EXPECT_EQ(readFile(home.config), original);
  EXPECT_EQ(home.names(), (std::vector<std::string>{"config"}));
}

// A configuration kept elsewhere behind a link is changed where it lies, and
// its backup lies beside it there.
TEST(InstallInclude, ChangesALinkedFileWhereItLies) {
  Home home;
  const std::string target = home.dir.write("dotfiles/ssh_config", "Host work\n  User me\n", 0600);
  ASSERT_EQ(::symlink(target.c_str(), home.config.c_str()), 0);
  base::Result<IncludeInstall> done =
      installInclude(home.config, home.scope, pinningOfOne(home.scope));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->file, target);
  EXPECT_EQ(done->backup, target + std::string(kIncludeBackupSuffix));
  EXPECT_EQ(readFile(done->backup), "Host work\n  User me\n");
  struct stat status {};
  ASSERT_EQ(::lstat(home.config.c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(readFile(home.config), includeLine() + "\n\nHost work\n  User me\n");
}

// What the configuration reader refuses to read is not read here either:
// nothing hangs on a FIFO, nothing fills the memory from /dev/zero, and no
// device is replaced by a file.
TEST(InstallInclude, ReadsOnlyWhatTheConfigurationReaderReads) {
  struct Case {
    const char* name;
    std::function<void(const Home&)> make;
    std::string message;  // after "read CONFIG: "
  };
  const std::vector<Case> cases = {
      {"a link to /dev/zero",
       [](const Home& h) { ASSERT_EQ(::symlink("/dev/zero", h.config.c_str()), 0); },
       "not a regular file"},
      {"a link to /dev/null",
       [](const Home& h) { ASSERT_EQ(::symlink("/dev/null", h.config.c_str()), 0); },
       "not a regular file"},
      {"a FIFO", [](const Home& h) { ASSERT_EQ(::mkfifo(h.config.c_str(), 0600), 0); },
       "not a regular file"},
      {"a folder", [](const Home& h) { ASSERT_EQ(::mkdir(h.config.c_str(), 0700), 0); },
       "Is a directory"},
      {"larger than the reader's bound",
       [](const Home& h) {
         h.dir.write(".ssh/config", "Host *\n");
         ASSERT_EQ(::truncate(h.config.c_str(), 4 * 1024 * 1024 + 1), 0);
       },
       "larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.make(home);
    base::Result<IncludeInstall> done =
        installInclude(home.config, home.scope, pinningOfOne(home.scope));
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().message.ends_with(": " + c.message)) << done.error().message;
    EXPECT_TRUE(done.error().message.starts_with("read ")) << done.error().message;
    EXPECT_EQ(home.names(), (std::vector<std::string>{"config"}));
  }
}

TEST(WriteFileAtomically, AFailedCheckLeavesTheFileAndNamesItInsteadOfTheTemporaryOne) {
  testing::TempDir dir;
  const std::string path = dir.write("file", "old\n");
  std::string seen;
  base::Status written =
      writeFileAtomically(path, "new\n", 0600, [&](const std::string& temporary) {
        seen = readFile(temporary);
        return base::Status(base::fail(temporary + " line 1: refused"));
      });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, path + " line 1: refused");
  EXPECT_EQ(seen, "new\n");
  EXPECT_EQ(readFile(path), "old\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

// What the real ssh makes of the generated file, for a program and a key in
// folders whose names hold everything a shell or a configuration word could
// take for syntax: ssh reads it, uses the key path as it is, and the login
// runs the program itself with the user ssh was given, nothing else.
TEST(SshConfigText, TheRealSshRunsTheProgramAndUsesTheKeyAsNamed) {
  base::Result<std::string> ssh = launch::lookPath("ssh");
  if (!ssh) GTEST_SKIP() << "no ssh on PATH";
  testing::TempDir dir;
  const std::string report = dir.path() + "/report";
  const std::vector<std::string> folders = {
      "it's a $(touch MARKER) folder",
      "back\\slash\\",
      "a\\'b",
      "#hash \"quoted\" 100% ,x",
      "`touch MARKER`;|&<>*?[x]~!{a,b}",
      "tab\there, escape \x1b[31m, return\r",
  };
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string program =
        dir.write(folder + "/vexa_cloud",
                  "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + report + "'\nexit 1\n", 0755);
    const std::string key = dir.path() + "/" + folder + "/key";
    base::Result<std::string> text = sshConfigText({program, "zhangsan", key, {}}, kCenters);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    const std::string config = dir.write("config", *text);

    base::Result<SshOptions> options = sshEffectiveOptions(*ssh, config, "one");
    ASSERT_TRUE(options.has_value()) << options.error().message;
    // ssh -G shows the path before its %-expansion.
    std::string written;
    for (char c : key)
      written += c == '%' ? "%%" : std::string(1, c);
    EXPECT_EQ((*options)["identityfile"], written);

    // A "$" in a user name passes ssh's own check of the command line.
    ::unlink(report.c_str());
    testing::RunOptions options2;
    options2.cwd = dir.path();
    testing::ProgramRun login =
        testing::runProgram(*ssh,
                            {"-F", config, "-o", "ControlPath=none", "-o", "BatchMode=yes", "-l",
                             "u$HOME", "one", "true"},
                            options2);
    EXPECT_EQ(login.exitCode, 255) << login.err;
    EXPECT_EQ(readFile(report), program + "\nproxy\nu$HOME@one\n") << login.err;

    // Reading the configuration for a transfer alias starts the shared login
    // ahead, through the program, with the socket and the user ssh settled
    // on; a path that the line cannot carry as it is gets no line at all.
    ::unlink(report.c_str());
    base::Result<SshOptions> transfer = sshEffectiveOptions(*ssh, config, "two-files");
    ASSERT_TRUE(transfer.has_value()) << transfer.error().message;
    const bool carried =
        folder.find_first_of(std::string_view("'\"\\\t\r\x1b")) == std::string::npos;
    EXPECT_EQ(text->find("open --ahead") != std::string::npos, carried);
    if (carried) {
      EXPECT_EQ(readFile(report), program + "\nopen\n--ahead\n" + (*transfer)["controlpath"] +
                                      "\nzhangsan@two-files\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(report));
      std::string comments;
      for (const std::string& line : base::split(*text, '\n')) {
        if (line.starts_with("# ")) comments += line.substr(1);
      }
      EXPECT_NE(comments.find(" this program's path holds a quote, a backslash or a control "
                              "character"),
                std::string::npos)
          << comments;
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename(), "MARKER") << entry.path();
  }
}

// The real ssh takes any spelling of a center's names as the name itself: the
// same relay, account, pinning and kind of shared login. Other names stay
// untouched.
TEST(SshConfigText, TheRealSshTakesANameTypedInAnyCase) {
  base::Result<std::string> ssh = launch::lookPath("ssh");
  if (!ssh) GTEST_SKIP() << "no ssh on PATH";
  testing::TempDir dir;
  base::Result<std::string> text = sshConfigText({"/p/vexa_cloud", "zhangsan", "", {}}, kCenters);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string config = dir.write("config", *text);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ONE", "one"},
      {"One-Long", "one-long"},
      {"ONE-LONG-FILES", "one-long-files"},
      {"Two-Files", "two-files"},
      {"THREE", "three"},
      {"One-Files", "one-files"},
  };
  for (const auto& [typed, name] : cases) {
    SCOPED_TRACE(typed);
    base::Result<SshOptions> got = sshEffectiveOptions(*ssh, config, typed);
    base::Result<SshOptions> want = sshEffectiveOptions(*ssh, config, name);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_TRUE(want.has_value()) << want.error().message;
    ASSERT_TRUE(want->contains("proxycommand"));
    for (const char* key : {"proxycommand", "user", "hostkeyalias", "stricthostkeychecking",
                            "userknownhostsfile", "controlmaster", "controlpersist"}) {
      EXPECT_EQ((*got)[key], (*want)[key]) << key;
    }
    // The kind of shared login; the hash may differ with the name.
    const std::string path = (*want)["controlpath"];
    EXPECT_EQ((*got)["controlpath"].substr(0, path.size() - kSocketHashLength),
              path.substr(0, path.size() - kSocketHashLength));
  }
  base::Result<SshOptions> other = sshEffectiveOptions(*ssh, config, "ONEX");
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_FALSE(other->contains("proxycommand"));
  EXPECT_FALSE(other->contains("hostkeyalias"));
}

// Sockets in a folder that lives with the user's sessions: shared while it is
// there; while it is gone, each connection logs in on its own instead of
// failing on the missing folder.
TEST(SshConfigText, TheRealSshSharesInALapsingFolderOnlyWhileItIsThere) {
  base::Result<std::string> ssh = launch::lookPath("ssh");
  if (!ssh) GTEST_SKIP() << "no ssh on PATH";
  testing::TempDir dir;
  const std::string folder = dir.path() + "/run";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  SshConfigChoices choices{"/p/vexa_cloud", "", "", {}, {folder, true, "why"}};
  base::Result<std::string> text = sshConfigText(choices, kCenters);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string config = dir.write("config", *text);
  struct Case {
    const char* typed;
    std::string socket;  // the socket's path before the hash
  };
  const std::vector<Case> cases = {{"one", folder + "/vxl-"}, {"ONE-LONG-FILES", folder + "/vxf-"}};
  for (const bool there : {true, false}) {
    if (!there) {
      ASSERT_EQ(::rmdir(folder.c_str()), 0);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.typed) + (there ? ", folder there" : ", folder gone"));
      base::Result<SshOptions> options = sshEffectiveOptions(*ssh, config, c.typed);
      ASSERT_TRUE(options.has_value()) << options.error().message;
      EXPECT_EQ((*options)["controlmaster"], there ? "auto" : "false");
      const std::string path = (*options)["controlpath"];
      if (there) {
        EXPECT_EQ(path.substr(0, c.socket.size()), c.socket);
        EXPECT_EQ(path.size(), c.socket.size() + kSocketHashLength);
      } else {
        EXPECT_TRUE(path.empty() || path == "none") << path;
      }
    }
  }
}

}  // namespace
}  // namespace vexa::bridge
