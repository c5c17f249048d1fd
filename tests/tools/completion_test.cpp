// The shell completion scripts as a shell runs them: bash's completion
// function is called with COMP_WORDS/COMP_CWORD set as bash sets them, in a
// home with an OpenSSH configuration and a working folder of known files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "access/catalog.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/completion_data.h"
#include "support/run_program.h"

namespace vexa::tools {
namespace {

using testing::ProgramRun;
using testing::RunOptions;
using testing::TempDir;
using Words = std::vector<std::string>;
using Set = std::set<std::string>;

const std::string bashScript = testing::buildDir() + "/packaging/vexa_cloud.bash";
const std::string zshScript = testing::buildDir() + "/packaging/_vexa_cloud";

// Sources the script, sets the words (the last one is being completed), calls
// the function and prints COMPREPLY one entry a line.
constexpr const char* bashDriver = R"(source "$1" || exit 9
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
_vexa_cloud || exit 8
for reply in "${COMPREPLY[@]}"; do printf '%s\n' "$reply"; done
)";

// A user's home: aliases directly, through an Include glob relative to
// ~/.ssh, through an Include with "~/", a quoted name, "=" syntax, and
// patterns and negations that are no aliases.
class Home {
 public:
  Home() {
    home_.write(".ssh/config",
                "# work machines\n"
                "Host c9box login-*\n"
                "    HostName qinglan\n"
                "    User alice\n"
                "Include conf.d/*.conf\n"
                "  include ~/extra_config\n"
                "Host=eq-alias\n"
                "Host *\n"
                "    ServerAliveInterval 60\n");
    home_.write(".ssh/conf.d/work.conf", "Host work-gpu\n  HostName yxgpu\n");
    home_.write(".ssh/conf.d/notes.txt", "Host not-included\n");
    home_.write("extra_config", "HOST \"quoted-alias\" !negated\n");
    home_.write("work/data.bin", "x");
    home_.write("work/key.id", "k", 0600);
    home_.write("work/docs/readme", "r");
  }
  const std::string& path() const { return home_.path(); }
  RunOptions options() const {
    RunOptions options;
    options.setEnv["HOME"] = home_.path();
    options.cwd = home_.path() + "/work";
    return options;
  }

 private:
  TempDir home_;
};

Set lines(const std::string& text) {
  Set out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.insert(line);
  return out;
}

std::string shown(const Set& set) {
  std::string out = "{";
  for (const auto& word : set)
    out += " '" + word + "'";
  return out + " }";
}

// What bash offers for the last word of `words`.
Set complete(const Home& home, const Words& words) {
  Words args = {"--norc", "--noprofile", "-c", bashDriver, "driver", bashScript};
  args.insert(args.end(), words.begin(), words.end());
  ProgramRun run = testing::runProgram("/bin/bash", args, home.options());
  EXPECT_EQ(run.exitCode, 0) << base::join(words, " ") << "\n" << run.err;
  EXPECT_EQ(run.err, "") << base::join(words, " ");
  return lines(run.out);
}

// A flag as the manual page sets it in bold: minus signs escaped for roff.
std::string roffFlag(const std::string& flag) {
  std::string out = "\\fB";
  for (char c : flag)
    out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out + "\\fR";
}

struct CompletionCase {
  Words words;  // as bash splits them: "=" and ":" are words of their own
  Set offered;
};

TEST(BashCompletion, OffersWhatEachPlaceOfTheCommandLineTakes) {
  const Set allCommands = {"help",  "ssh",   "scp",  "sshfs",  "sftp",
                           "rsync", "proxy", "open", "config", "completion"};
  const std::vector<CompletionCase> cases = {
      // Commands, after global flags too.
      {{"vexa_cloud", ""}, allCommands},
      {{"vexa_cloud", "s"}, {"ssh", "scp", "sshfs", "sftp"}},
      {{"vexa_cloud", "-D", "--select", "ss"}, {"ssh", "sshfs"}},
      {{"vexa_cloud", "help", "r"}, {"rsync"}},
      {{"vexa_cloud", "p"}, {"proxy"}},
      {{"vexa_cloud", "open", "alice@yun"}, {"alice@yunxiu", "alice@yunxiu-gpu"}},
      {{"vexa_cloud", "proxy", "alice@yun"}, {"alice@yunxiu", "alice@yunxiu-gpu"}},
      {{"vexa_cloud", "config", "--u"}, {"--user", "--unpinned"}},
      // Flags: global ones before the command, the command's own after it.
      {{"vexa_cloud", "--s"}, {"--select"}},
      {{"vexa_cloud", "-i"}, {}},
      {{"vexa_cloud", "rsync", "--d"}, {"--debug", "--dry-run", "--delete"}},
      {{"vexa_cloud", "sftp", "--b"}, {"--batchfile"}},
      {{"vexa_cloud", "ssh", "-X"}, {"-X"}},
      // Destinations: aliases of ~/.ssh/config and its Include files,
      // center names once "@" is typed.
      {{"vexa_cloud", "ssh", ""}, {"c9box", "work-gpu", "quoted-alias", "eq-alias"}},
      {{"vexa_cloud", "ssh", "w"}, {"work-gpu"}},
      {{"vexa_cloud", "ssh", "n"}, {}},
      {{"vexa_cloud", "ssh", "alice@yun"}, {"alice@yunxiu", "alice@yunxiu-gpu"}},
      {{"vexa_cloud", "ssh", "alice@QING"}, {}},
      {{"vexa_cloud", "sftp", "-6", "@yx"}, {"@yxgpu"}},
      {{"vexa_cloud", "-s", "ssh", "-i", "key.id", "c9"}, {"c9box"}},
      {{"vexa_cloud", "ssh", "--", "c9"}, {"c9box"}},
      // After the destination come remote command words: nothing to offer.
      {{"vexa_cloud", "ssh", "c9box", "l"}, {}},
      // File operands: local paths, and the remote side with its colon.
      {{"vexa_cloud", "scp", "d"}, {"data.bin", "docs"}},
      {{"vexa_cloud", "scp", ""},
       {"c9box:", "work-gpu:", "quoted-alias:", "eq-alias:", "data.bin", "docs/", "key.id"}},
      {{"vexa_cloud", "rsync", "-z", "data.bin", "bob@qing"}, {"bob@qinglan:"}},
      {{"vexa_cloud", "sshfs", "wo"}, {"work-gpu:"}},
      {{"vexa_cloud", "scp", "bob@qinglan", ":", "/ho"}, {}},
      {{"vexa_cloud", "scp", "bob@qinglan", ":"}, {}},
      {{"vexa_cloud", "scp", "bob@qinglan", ":", "/tmp/x", "k"}, {"key.id"}},
      // Values: files for keys and batch files, nothing for a number.
      {{"vexa_cloud", "ssh", "-i", "k"}, {"key.id"}},
      {{"vexa_cloud", "ssh", "--identity", "=", "k"}, {"key.id"}},
      {{"vexa_cloud", "ssh", "--identity", "="}, {"data.bin", "docs", "key.id"}},
      {{"vexa_cloud", "ssh", "--identity=k"}, {"--identity=key.id"}},
      {{"vexa_cloud", "ssh", "-ik"}, {"-ikey.id"}},
      {{"vexa_cloud", "ssh", "-6i", "k"}, {"key.id"}},
      {{"vexa_cloud", "sftp", "-b", "d"}, {"data.bin", "docs"}},
      {{"vexa_cloud", "rsync", "--exclude", "da"}, {"data.bin"}},
      {{"vexa_cloud", "rsync", "--timeout", ""}, {}},
      {{"vexa_cloud", "rsync", "--timeout", "9", "wo"}, {"work-gpu:"}},
      // The centers whose keys are not pinned: centers, or all, never files.
      {{"vexa_cloud", "config", "--unpinned", "j"},
       {"jc", "jichuan", "jc2", "jichuan2", "jingwan"}},
      {{"vexa_cloud", "config", "--unpinned", "a"}, {"all"}},
      {{"vexa_cloud", "config", "--unpinned", "d"}, {}},
      {{"vexa_cloud", "config", "--unpinned", "qinglan,y"},
       {"qinglan,yunxiu", "qinglan,yxgpu", "qinglan,yunxiu-gpu"}},
      {{"vexa_cloud", "config", "--unpinned", "=", "qinglan,a"}, {}},
      {{"vexa_cloud", "config", "--unpinned=ch"}, {"--unpinned=chengfeng"}},
      // An account name is no file.
      {{"vexa_cloud", "config", "-l", "d"}, {}},
      // The proxy: centers, and the aliases whose HostName is one.
      {{"vexa_cloud", "proxy", "w"}, {"work-gpu", "wugang"}},
      {{"vexa_cloud", "proxy", "c"}, {"c9box", "cf", "chengfeng"}},
      {{"vexa_cloud", "proxy", "q"}, {"qinglan"}},
      {{"vexa_cloud", "proxy", "e"}, {}},
      {{"vexa_cloud", "--debug", "proxy", "--transfer", "l"}, {"lanxi"}},
  };
  Home home;
  for (const auto& c : cases) {
    EXPECT_EQ(shown(complete(home, c.words)), shown(c.offered)) << base::join(c.words, " ");
  }
}

// Every flag of every command, long and short, is offered after that
// command, with the global flags; and the manual page lists each in the
// command's own section.
TEST(BashCompletion, OffersEveryFlagOfEveryCommandAndTheManualPageListsIt) {
  const cli::AppSpec& app = cli::commandTable();
  Home home;
  ProgramRun man = testing::runProgram(testing::programPath(), {"--help-man"});
  ASSERT_EQ(man.exitCode, 0);
  for (const auto& command : app.commands) {
    std::string name(command.name);
    Set offered = complete(home, {"vexa_cloud", name, "-"});
    std::size_t section = man.out.find(".SS\n\\fB" + name);
    // A command the program's screens leave out is in the installed page's
    // own section, not in --help-man.
    ASSERT_EQ(section == std::string::npos, command.hidden) << name;
    std::string page =
        command.hidden ? "" : man.out.substr(section, man.out.find(".SS\n", section + 1) - section);
    std::vector<const cli::FlagSpec*> flags;
    for (const auto& flag : app.flags)
      flags.push_back(&flag);
    for (const auto& flag : command.flags)
      flags.push_back(&flag);
    for (const cli::FlagSpec* flag : flags) {
      std::string longForm = "--" + std::string(flag->name);
      EXPECT_TRUE(offered.contains(longForm)) << name << " " << longForm;
      if (flag->shortName) {
        std::string shortForm = std::string("-") + flag->shortName;
        EXPECT_TRUE(offered.contains(shortForm)) << name << " " << shortForm;
      }
      bool own = flag >= command.flags.data() && flag < command.flags.data() + command.flags.size();
      if (own && !flag->hidden && !command.hidden) {
        EXPECT_NE(page.find(roffFlag(longForm)), std::string::npos) << name << " " << longForm;
        if (flag->shortName) {
          EXPECT_NE(page.find(roffFlag(std::string("-") + flag->shortName)), std::string::npos)
              << name << " " << flag->shortName;
        }
      }
    }
  }
  for (const auto& flag : app.flags) {
    if (flag.hidden) continue;
    EXPECT_NE(man.out.find(roffFlag("--" + std::string(flag.name))), std::string::npos)
        << flag.name;
  }
}

// The zsh script parses, and its own reader of ~/.ssh/config finds the same
// aliases as bash's.
TEST(ZshCompletion, ParsesAndReadsTheSameAliases) {
  if (!std::filesystem::exists("/usr/bin/zsh") && !std::filesystem::exists("/bin/zsh")) {
    GTEST_SKIP() << "zsh is not installed";
  }
  Home home;
  ProgramRun syntax = testing::runProgram("/usr/bin/env", {"zsh", "-n", zshScript});
  EXPECT_EQ(syntax.exitCode, 0) << syntax.err;
  ProgramRun aliases = testing::runProgram(
      "/usr/bin/env",
      {"zsh", "-f", "-c", "source \"$1\" && _vexa_cloud_ssh_hosts \"$HOME/.ssh/config\"", "zsh",
       zshScript},
      home.options());
  EXPECT_EQ(aliases.exitCode, 0) << aliases.err;
  EXPECT_EQ(shown(lines(aliases.out)), shown({"c9box", "work-gpu", "quoted-alias", "eq-alias"}));
}

// The zsh script's reader gives the aliases whose HostName is one of the
// centers named, for the proxy's destination.
TEST(ZshCompletion, ReadsTheAliasesThatNameACenter) {
  if (!std::filesystem::exists("/usr/bin/zsh") && !std::filesystem::exists("/bin/zsh")) {
    GTEST_SKIP() << "zsh is not installed";
  }
  Home home;
  ProgramRun aliases = testing::runProgram(
      "/usr/bin/env",
      {"zsh", "-f", "-c",
       "source \"$1\" && _vexa_cloud_ssh_hosts \"$HOME/.ssh/config\" 0 \"$_vexa_cloud_centers\"",
       "zsh", zshScript},
      home.options());
  EXPECT_EQ(aliases.exitCode, 0) << aliases.err;
  EXPECT_EQ(shown(lines(aliases.out)), shown({"c9box", "work-gpu"}));
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A user with only the program loads the same scripts the package installs.
TEST(CompletionCommand, PrintsTheInstalledScripts) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"bash", bashScript},
                                                                  {"zsh", zshScript}};
  for (const auto& [shell, installed] : cases) {
    ProgramRun run = testing::runProgram(testing::programPath(), {"completion", shell});
    EXPECT_EQ(run.exitCode, 0) << shell << "\n" << run.err;
    EXPECT_EQ(run.err, "") << shell;
    const std::string expected = fileText(installed);
    ASSERT_FALSE(expected.empty()) << installed;
    EXPECT_TRUE(run.out == expected) << shell << ": the output differs from " << installed;
  }
}

// The build puts the scripts together from the committed data blocks; they
// must say what the table and the catalog say now.
TEST(CompletionCommand, CommittedDataMatchesTheTableAndCatalog) {
  const auto& catalog = access::catalog();
  ASSERT_FALSE(catalog.failure.has_value());
  const std::vector<std::string> centers = cli::centerNames(catalog.clusters);
  const std::string dir = testing::sourceDir() + "/completion/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir + "vexa_cloud.data.bash", cli::bashCompletionData(cli::commandTable(), centers)},
      {dir + "_vexa_cloud.data.zsh", cli::zshCompletionData(cli::commandTable(), centers)},
  };
  for (const auto& [path, generated] : cases) {
    EXPECT_TRUE(fileText(path) == generated)
        << path << " is out of date; regenerate it with: cmake --build build --target "
        << "vexa_gen_user_files && build/tools/vexa_gen_user_files .";
  }
}

// Another shell is refused as a bad command line is, and prints no script.
TEST(CompletionCommand, RefusesAnUnknownShell) {
  struct Case {
    Words words;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"completion", "fish"},
       "vexa_cloud: error: unknown shell 'fish' (bash or zsh), try --help\n"},
      {{"completion", "Bash"},
       "vexa_cloud: error: unknown shell 'Bash' (bash or zsh), try --help\n"},
      {{"completion", ""}, "vexa_cloud: error: unknown shell '' (bash or zsh), try --help\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = testing::runProgram(testing::programPath(), c.words);
    EXPECT_EQ(run.exitCode, 1) << base::join(c.words, " ");
    EXPECT_EQ(run.out, "") << base::join(c.words, " ");
    EXPECT_EQ(run.err, c.err) << base::join(c.words, " ");
  }
}

}  // namespace
}  // namespace vexa::tools
