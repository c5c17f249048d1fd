#include "cli/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command_table.h"
#include "cli/man_page.h"
#include "cli/own_version.h"

namespace vexa::cli {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = base::split(text, '\n');
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Index of the first line equal to `line` at or after `from`, or -1.
int lineIndex(const std::vector<std::string>& all, const std::string& line, size_t from = 0) {
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i] == line) return static_cast<int>(i);
  }
  return -1;
}

// Index of the first line that starts with `prefix`, or -1.
int prefixIndex(const std::vector<std::string>& all, const std::string& prefix) {
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].starts_with(prefix)) return static_cast<int>(i);
  }
  return -1;
}

std::string collapseBlanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// A table whose help texts carry the shapes the real ones have: a purpose
// line, indented examples with "$ " lines, a blank line inside, a line far
// wider than the screen, and lines a man page must defuse.
AppSpec sampleApp() {
  AppSpec app;
  app.name = "vexa_cloud";
  app.help = "\nprog line one\n\n  +----+----+\n  | a  | b  |\n  +----+----+\n";
  app.flags = commandTable().flags;
  app.commands.push_back(commandTable().commands.front());
  CommandSpec tool = commandTable().commands[1];
  tool.help =
      "Purpose line that is deliberately far longer than eighty columns so nothing may reflow it "
      "at all.\nexample:\n  1. caption\n\n  $ vexa_cloud ssh -i a.id a@c\n";
  app.commands.push_back(tool);
  return app;
}

TEST(CommandTable, ListsCommandsWithTheirSynopsesInOrder) {
  const std::vector<std::string> expected = {
      "help [<command>...]",
      "ssh [<flags>] <destination> [<command>...]",
      "scp [<flags>] <source ... target>...",
      "sshfs [<flags>] <source ... target>...",
      "sftp [<flags>] <destination>...",
      "rsync [<flags>] <source ... target>...",
  };
  std::vector<std::string> shown, hidden;
  for (const auto& command : commandTable().commands)
    (command.hidden ? hidden : shown).push_back(commandSynopsis(command));
  EXPECT_EQ(shown, expected);
  // The commands for the user's own ssh client, and the one that prints the
  // completion scripts, are on no program screen.
  EXPECT_EQ(hidden, (std::vector<std::string>{"proxy [<flags>] <destination>",
                                              "open [<flags>] <destination>", "config [<flags>]",
                                              "completion <shell>"}));
}

TEST(CommandTable, HasOnlyTheShortLettersOfTheProgram) {
  std::string global;
  for (const auto& flag : commandTable().flags) {
    if (flag.shortName) global += flag.shortName;
  }
  EXPECT_EQ(global, "hVDs");
  const std::vector<std::pair<std::string, std::string>> letters = {
      {"help", ""},    {"ssh", "iX6"},  {"scp", "i6"},
      {"sshfs", "i6"}, {"sftp", "i6b"}, {"rsync", "i6z"},
  };
  for (const auto& [name, expected] : letters) {
    std::string own;
    for (const auto& flag : commandTable().findCommand(name)->flags) {
      if (flag.shortName) own += flag.shortName;
    }
    EXPECT_EQ(own, expected) << name;
  }
}

TEST(Usage, LabelsFlagsWithLetterLongNameAndPlaceholder) {
  const CommandSpec& rsync = *commandTable().findCommand("rsync");
  std::vector<std::string> labels;
  for (const auto& flag : rsync.flags)
    labels.push_back(flagLabel(flag));
  const std::vector<std::string> expected = {
      "-i, --identity=IDENTITY",
      "-6, --ipv6",
      "-z, --compress",
      "    --dry-run",
      "    --delete",
      "    --update",
      "    --timeout=TIMEOUT",
      "    --exclude=EXCLUDE",
  };
  EXPECT_EQ(labels, expected);
  EXPECT_EQ(flagLabel(commandTable().findCommand("sftp")->flags[2]), "-b, --batchfile=BATCHFILE");
  EXPECT_EQ(flagLabel(commandTable().flags.front()), "-h, --help");
}

TEST(Usage, TopLevelScreenHasUsageHelpFlagsAndCommandsInOrder) {
  std::vector<std::string> screen = lines(topUsage(sampleApp()));
  ASSERT_GE(screen.size(), 4u);
  EXPECT_EQ(screen[0], "usage: vexa_cloud [<flags>] <command> [<args> ...]");
  EXPECT_EQ(screen[1], "");
  EXPECT_EQ(screen[2], "prog line one");
  EXPECT_EQ(screen[3], "");
  EXPECT_EQ(screen[4], "  +----+----+");
  EXPECT_EQ(screen[5], "  | a  | b  |");

  int flags = lineIndex(screen, "Flags:");
  int commands = lineIndex(screen, "Commands:");
  ASSERT_GT(flags, 0);
  ASSERT_GT(commands, flags);
  EXPECT_EQ(screen[flags - 1], "");
  std::vector<int> rows;
  for (std::string label :
       {"  -h, --help ", "  -V, --version ", "  -D, --debug ", "  -s, --select "}) {
    rows.push_back(prefixIndex(screen, label));
  }
  // The help flag's text is long enough to wrap, so only the order is fixed.
  EXPECT_EQ(rows.front(), flags + 1);
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_GT(rows[i], rows[i - 1]) << i;
  EXPECT_LT(rows.back(), commands - 1);
  EXPECT_EQ(screen[commands - 1], "");
  EXPECT_EQ(prefixIndex(screen, "      --help-long"), -1);
  EXPECT_EQ(prefixIndex(screen, "  -i"), -1) << "command flags belong on command screens";

  // Each command: synopsis by two blanks, its help by four, a blank line between.
  EXPECT_EQ(screen[commands + 1], "  help [<command>...]");
  EXPECT_EQ(screen[commands + 2], "    Show help.");
  EXPECT_EQ(screen[commands + 3], "");
  EXPECT_EQ(screen[commands + 4], "  ssh [<flags>] <destination> [<command>...]");
  EXPECT_EQ(screen[commands + 5],
            "    Purpose line that is deliberately far longer than eighty columns so nothing may "
            "reflow it at all.");
  EXPECT_EQ(screen[commands + 6], "    example:");
  EXPECT_EQ(screen[commands + 7], "      1. caption");
  EXPECT_EQ(screen[commands + 8], "");
  EXPECT_EQ(screen[commands + 9], "      $ vexa_cloud ssh -i a.id a@c");
  EXPECT_EQ(static_cast<int>(screen.size()), commands + 10);
}

TEST(Usage, CommandScreenListsGlobalThenOwnFlagsThenArguments) {
  const AppSpec& app = commandTable();
  std::vector<std::string> screen = lines(commandUsage(app, *app.findCommand("ssh")));
  EXPECT_EQ(screen[0], "usage: vexa_cloud ssh [<flags>] <destination> [<command>...]");
  EXPECT_EQ(screen[1], "");
  int flags = lineIndex(screen, "Flags:");
  int args = lineIndex(screen, "Args:");
  ASSERT_GT(flags, 1);
  ASSERT_GT(args, flags);
  std::vector<int> rows;
  for (std::string label :
       {"  -h, --help ", "  -V, --version ", "  -D, --debug ", "  -s, --select ",
        "  -i, --identity=IDENTITY ", "  -X, --x11 ", "  -6, --ipv6 "}) {
    rows.push_back(prefixIndex(screen, label));
  }
  for (size_t i = 1; i < rows.size(); ++i)
    EXPECT_GT(rows[i], rows[i - 1]) << i;
  EXPECT_GT(rows.front(), flags);
  EXPECT_LT(rows.back(), args);
  int destination = prefixIndex(screen, "  <destination> ");
  int command = prefixIndex(screen, "  [<command>] ");
  EXPECT_GT(destination, args);
  EXPECT_GT(command, destination);
}

TEST(Usage, AlignsHelpColumnAndLongNamesOfLetterlessFlags) {
  const AppSpec& app = commandTable();
  std::string screen = commandUsage(app, *app.findCommand("rsync"));
  std::vector<std::string> all = lines(screen);
  size_t flagsAt = static_cast<size_t>(lineIndex(all, "Flags:"));
  size_t argsAt = static_cast<size_t>(lineIndex(all, "Args:"));
  size_t helpColumn = all[flagsAt + 1].find("Show context");
  ASSERT_NE(helpColumn, std::string::npos);
  for (size_t i = flagsAt + 1; i + 1 < argsAt; ++i) {
    const std::string& row = all[i];
    if (row.starts_with("  -") || row.starts_with("      --")) {
      EXPECT_EQ(row.find("--"), 6u) << row;
    }
    // Every row and continuation line starts its help text in the same column.
    ASSERT_GT(row.size(), helpColumn) << row;
    EXPECT_TRUE(row.substr(0, helpColumn).ends_with("  ")) << row;
    EXPECT_NE(row[helpColumn], ' ') << row;
  }
  EXPECT_NE(screen.find("\n      --timeout=TIMEOUT "), std::string::npos);
}

TEST(Usage, WrapsOnlyTheFlagAndArgumentColumnsKeepingEveryWord) {
  const AppSpec& app = commandTable();
  for (const auto& command : app.commands) {
    std::string screen = commandUsage(app, command);
    size_t tableStart = screen.find("\nFlags:\n");
    ASSERT_NE(tableStart, std::string::npos);
    for (const std::string& line : lines(screen.substr(tableStart + 1))) {
      EXPECT_LE(base::displayWidth(line), 80u) << line;
    }
    std::string table = collapseBlanks(screen.substr(tableStart));
    for (const auto& arg : command.args) {
      EXPECT_NE(table.find(collapseBlanks(std::string(arg.help))), std::string::npos) << arg.name;
    }
    for (const auto& flag : command.flags) {
      EXPECT_NE(table.find(collapseBlanks(std::string(flag.help))), std::string::npos) << flag.name;
    }
  }
}

TEST(Usage, LongUsageShowsEveryCommandsFlagsAndArguments) {
  const AppSpec& app = commandTable();
  std::string text = longUsage(app);
  EXPECT_TRUE(text.starts_with("usage: vexa_cloud [<flags>] <command> [<args> ...]\n\n"));
  size_t at = text.find("\nCommands:\n");
  ASSERT_NE(at, std::string::npos);
  for (const auto& command : app.commands) {
    if (command.hidden) {
      EXPECT_EQ(text.find("\n  " + commandSynopsis(command) + "\n"), std::string::npos)
          << command.name;
      continue;
    }
    at = text.find("\n  " + commandSynopsis(command) + "\n", at);
    ASSERT_NE(at, std::string::npos) << command.name;
    for (const auto& flag : command.flags) {
      EXPECT_NE(text.find("      " + flagLabel(flag) + " ", at), std::string::npos) << flag.name;
    }
    for (const auto& arg : command.args) {
      EXPECT_NE(text.find("      " + argLabel(arg) + " ", at), std::string::npos) << arg.name;
    }
  }
}

TEST(Usage, VersionLineNamesProgramReleaseRevisionAndStamp) {
  std::string line = VersionString();
  EXPECT_TRUE(line.starts_with("vexa_cloud Version v")) << line;
  // "-" + 40 hex digits + " (" + YYYY-MM-DD_HH:MM:SS + ")"
  ASSERT_GT(line.size(), 64u);
  std::string tail = line.substr(line.size() - 63);
  EXPECT_EQ(tail[0], '-') << line;
  EXPECT_EQ(tail.substr(1, 40).find_first_not_of("0123456789abcdef"), std::string::npos) << line;
  EXPECT_EQ(tail.substr(41, 2), " (") << line;
  EXPECT_EQ(tail[53], '_') << line;
  EXPECT_EQ(tail.back(), ')') << line;
}

TEST(ManPage, HasTheSectionsAndDefusesRoffInHelpTexts) {
  AppSpec app = sampleApp();
  app.commands[1].help = "\n.dot line\n'quote line\nback\\slash -i\n";
  std::string page = manPage(app, {"v3.0-rc1", "2026-01-02"});
  EXPECT_TRUE(page.starts_with(
      ".TH VEXA_CLOUD 1 \"2026-01-02\" \"vexa_cloud v3.0\\-rc1\" \"User Commands\"\n"))
      << page.substr(0, 80);
  size_t at = 0;
  for (std::string section : {"\n.SH NAME\n", "\n.SH SYNOPSIS\n", "\n.SH DESCRIPTION\n",
                              "\n.SH OPTIONS\n", "\n.SH COMMANDS\n"}) {
    size_t found = page.find(section, at);
    EXPECT_NE(found, std::string::npos) << section;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_NE(page.find("\n\\&.dot line\n"), std::string::npos);
  EXPECT_NE(page.find("\n\\&'quote line\n"), std::string::npos);
  EXPECT_NE(page.find("\nback\\eslash \\-i\n"), std::string::npos);
  EXPECT_NE(page.find("\\fB\\-i\\fR, \\fB\\-\\-identity\\fR=\\fIIDENTITY\\fR"), std::string::npos);
  // No line of the page may start a request by accident.
  for (const std::string& line : lines(page)) {
    if (line.starts_with(".") || line.starts_with("'")) {
      EXPECT_TRUE(line.starts_with(".TH") || line.starts_with(".SH") || line.starts_with(".SS") ||
                  line.starts_with(".TP") || line.starts_with(".PP") || line.starts_with(".B ") ||
                  line == ".nf" || line == ".fi" || line == ".sp" || line == ".nh" ||
                  line == ".ad l")
          << line;
    }
  }
}

}  // namespace
}  // namespace vexa::cli
