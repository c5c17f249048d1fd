/*
 * Checks the help texts from cli/help_texts.h against their expected layout and against the
 * cluster catalog. progHelp's table of centers must list every access::getClusters() entry, in
 * order, with its bars at fixed terminal columns. Every user@host example must name a single
 * catalog center whose short and long names are equal. The configuration box must be closed.
 * Display columns come from base::utf8SequenceLength and base::displayWidth, so a wide glyph
 * counts by its width on screen rather than by its bytes. The per-command texts must also frame
 * their numbered examples as caption, blank, command, blank.
 */
#include "cli/help_texts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "access/catalog.h"
#include "base/text.h"

namespace vexa::cli {
namespace {

std::vector<std::string> linesOf(std::string_view text) {
  return base::split(text, '\n');
}

// Only spaces are stripped, and an empty or all-space text gives "". For "  ab  ", first is 2 and
// the last non-blank is at 3, so the result is the two bytes "ab".
std::string trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == text.npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// Terminal columns at which `line` holds one of `marks`.
std::vector<std::size_t> markColumns(std::string_view line, std::string_view marks) {
  std::vector<std::size_t> columns;
  std::size_t column = 0;
  while (!line.empty()) {
    // Taking at least 1 keeps the loop advancing even if a sequence length of zero is reported.
    const std::size_t length = std::max<std::size_t>(1, base::utf8SequenceLength(line));
    const auto glyph = line.substr(0, length);
    // Only one-byte glyphs can match, so no byte inside a multibyte sequence is taken for '|' or
    // '+'. For "  +-" the result is {2}.
    if (length == 1 && marks.find(glyph.front()) != marks.npos) columns.push_back(column);
    column += base::displayWidth(glyph);
    line.remove_prefix(length);
  }
  return columns;
}

// The center table of progHelp: the lines after its section heading and a
// blank line, up to the next blank line.
std::vector<std::string> centerTable() {
  const auto lines = linesOf(progHelp);
  std::size_t i = 0;
  while (i < lines.size() && lines[i] != "o 支持的超算中心")
    ++i;
  EXPECT_LT(i + 2, lines.size());
  EXPECT_EQ(lines[i + 1], "");
  std::vector<std::string> table;
  // The table starts two lines after the heading and ends at the first empty line or at the end of
  // the text.
  for (i += 2; i < lines.size() && !lines[i].empty(); ++i)
    table.push_back(lines[i]);
  return table;
}

TEST(ProgHelp, CenterTableListsTheCatalogAligned) {
  const auto [clusters, error] = access::getClusters();
  ASSERT_FALSE(error.has_value());
  const auto table = centerTable();
  // Border, heading, border, one row per entry, border.
  ASSERT_EQ(table.size(), clusters.size() + 4);
  // The row is 2 + 1 + 31 + 1 + 15 + 1 + 16 + 1 = 68 columns wide, which is the width checked
  // below.
  const std::string border =
      "  +" + std::string(31, '-') + "+" + std::string(15, '-') + "+" + std::string(16, '-') + "+";
  EXPECT_EQ(table[0], border);
  EXPECT_EQ(table[2], border);
  EXPECT_EQ(table.back(), border);
  EXPECT_EQ(table[1].substr(0, 3), "  |");
  // The text after "  |" splits into three cells plus an empty piece after the closing bar.
  const auto heading = base::split(table[1].substr(3), '|');
  ASSERT_EQ(heading.size(), 4u);
  // Only trailing blanks are cut, so each cell's leading blanks are part of the expected heading.
  EXPECT_EQ(heading[0].substr(0, heading[0].find_last_not_of(' ') + 1), " 超算中心");
  EXPECT_EQ(heading[1].substr(0, heading[1].find_last_not_of(' ') + 1), " 简称");
  EXPECT_EQ(heading[2].substr(0, heading[2].find_last_not_of(' ') + 1), "   全称");
  // These are the bar columns of the border: 2, then 2+1+31 = 34, 34+1+15 = 50, and 50+1+16 = 67.
  const std::vector<std::size_t> joints = {2, 34, 50, 67};
  for (const auto& line : table) {
    EXPECT_EQ(base::displayWidth(line), 68u) << line;
    EXPECT_EQ(markColumns(line, "|+"), joints) << line;
  }
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const auto& row = table[i + 3];
    ASSERT_EQ(row.substr(0, 3), "  |") << row;
    const auto cells = base::split(row.substr(3), '|');
    ASSERT_EQ(cells.size(), 4u) << row;
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(cells[k].substr(0, 1), " ") << row;
    EXPECT_EQ(trimBlanks(cells[0]), clusters[i].Description) << row;
    EXPECT_EQ(trimBlanks(cells[1]), clusters[i].Short) << row;
    EXPECT_EQ(trimBlanks(cells[2]), clusters[i].Long) << row;
    EXPECT_EQ(cells[3], "");
  }
}

// The example center is named in the line "下面将以…超算为例，做简单的使用说明".
access::cluster exampleCenter() {
  const std::string lead = "下面将以";
  const std::string tail = "超算为例，做简单的使用说明";
  for (const auto& line : linesOf(progHelp)) {
    if (line.starts_with(lead) && line.ends_with(tail)) {
      // The description is the bytes between the lead and the tail, measured by byte length.
      const auto description = line.substr(lead.size(), line.size() - lead.size() - tail.size());
      for (const auto& c : access::getClusters().first) {
        if (c.Description == description) return c;
      }
      // The search then goes on through the remaining lines, so this failure is followed by the
      // one below.
      ADD_FAILURE() << "no catalog entry is described as " << description;
    }
  }
  ADD_FAILURE() << "progHelp names no example center";
  // The default cluster has an empty Short, which the test's ASSERT then rejects.
  return {};
}

TEST(HelpTexts, ExamplesUseOneCatalogCenterWithEqualNames) {
  const auto center = exampleCenter();
  ASSERT_FALSE(center.Short.empty());
  EXPECT_EQ(center.Short, center.Long);
  for (auto text : {progHelp, sshHelp, scpHelp, sftpHelp, sshfsHelp, rsyncHelp}) {
    for (const auto& line : linesOf(text)) {
      // Every destination in an example names the example center.
      for (auto at = line.find('@'); at != line.npos; at = line.find('@', at + 1)) {
        // The host runs from after '@' to the first ':' or blank, or to the line's end if neither
        // follows. "u@abc:/x" gives "abc".
        const auto name = line.substr(at + 1, line.find_first_of(": ", at + 1) - at - 1);
        EXPECT_EQ(name, center.Short) << line;
      }
    }
  }
  // The configuration box must give the long name as HostName and the short name as Host.
  EXPECT_NE(progHelp.find("  |     HostName " + center.Long + " "), progHelp.npos);
  EXPECT_NE(progHelp.find("  | Host " + center.Short + " "), progHelp.npos);
}

TEST(ProgHelp, ConfigurationBoxIsClosed) {
  const auto lines = linesOf(progHelp);
  // The border is 2 + 1 + 49 + 1 = 53 bytes of ASCII, so every inner line must also be 53 display
  // columns wide.
  const std::string border = "  +" + std::string(49, '-') + "+";
  std::size_t start = 0;
  while (start < lines.size() && lines[start] != "编写如下内容:")
    ++start;
  ASSERT_LT(start + 1, lines.size());
  ASSERT_EQ(lines[start + 1], border);
  std::size_t i = start + 2;
  for (; i < lines.size() && lines[i] != border; ++i) {
    EXPECT_TRUE(lines[i].starts_with("  | ") && lines[i].ends_with("|")) << lines[i];
    EXPECT_EQ(base::displayWidth(lines[i]), border.size()) << lines[i];
  }
  EXPECT_EQ(i - start - 2, 9u);  // four settings, a blank, Host and its three lines
}

struct CommandText {
  std::string_view command;
  std::string_view text;
  // The number of examples the command's text must number 1., 2., … in order.
  std::size_t examples;
};

const std::vector<CommandText> kCommandTexts = {
    {"ssh", sshHelp, 3},     {"scp", scpHelp, 6},     {"sftp", sftpHelp, 3},
    {"sshfs", sshfsHelp, 1}, {"rsync", rsyncHelp, 6},
};

TEST(HelpTexts, BeginAndEndAsTheUsageScreensExpect) {
  for (auto text : {progHelp, sshHelp, scpHelp, sftpHelp, sshfsHelp}) {
    ASSERT_GT(text.size(), 2u);
    EXPECT_EQ(text.front(), '\n') << text;
    EXPECT_EQ(text.back(), '\n') << text;
    // The text must begin with exactly one newline, not a blank line.
    EXPECT_NE(text[1], '\n') << text;
    EXPECT_TRUE(base::isValidUtf8(text));
  }
  // rsyncHelp follows a different frame: no leading newline, and it ends on its last example
  // command.
  EXPECT_TRUE(rsyncHelp.starts_with("Rsync "));
  EXPECT_TRUE(base::isValidUtf8(rsyncHelp));
  // A trailing newline would leave an empty last piece here, so rsyncHelp must end without one.
  const auto last = linesOf(rsyncHelp).back();
  EXPECT_TRUE(last.starts_with("  $ vexa_cloud rsync ")) << last;
}

TEST(HelpTexts, ExamplesAreNumberedCaptionBlankCommandBlank) {
  for (const auto& [command, text, examples] : kCommandTexts) {
    auto lines = linesOf(text);
    // Texts that end with a newline split into a last empty piece.
    if (lines.back().empty()) lines.pop_back();
    const std::string prefix = "  $ vexa_cloud " + std::string(command) + " ";
    std::size_t seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Any line holding "$ " counts as a command and is never read as a caption.
      if (lines[i].find("$ ") != std::string::npos) {
        EXPECT_TRUE(lines[i].starts_with(prefix)) << lines[i];
        continue;
      }
      // Numbers are only matched in sequence, so a "3." before "2." is not counted.
      const std::string number = "  " + std::to_string(seen + 1) + ".";
      if (!lines[i].starts_with(number)) continue;
      ++seen;
      // A caption may run on over one more line indented by two blanks.
      std::size_t j = i + 1;
      // At most one continuation line is skipped.
      if (j < lines.size() && lines[j].starts_with("  ") && !lines[j].starts_with("  $")) ++j;
      ASSERT_LT(j + 1, lines.size()) << command << " example " << seen;
      EXPECT_EQ(lines[j], "") << command << " example " << seen;
      EXPECT_TRUE(lines[j + 1].starts_with(prefix)) << lines[j + 1];
      // The last example may close the text with no blank after it.
      if (j + 2 < lines.size()) {
        EXPECT_EQ(lines[j + 2], "") << lines[j + 1];
      }
    }
    EXPECT_EQ(seen, examples) << command;
    // The purpose line, then "example:".
    const std::size_t purpose = text.front() == '\n' ? 1 : 0;
    EXPECT_FALSE(lines[purpose].empty()) << command;
    EXPECT_EQ(lines[purpose + 1], "example:") << command;
  }
}

TEST(ProgHelp, ShellLinesAreNotIndented) {
  std::size_t shellLines = 0;
  for (const auto& line : linesOf(progHelp)) {
    // In progHelp, each line containing "$ " must start at column zero.
    if (line.find("$ ") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("$ ")) << line;
    ++shellLines;
  }
  EXPECT_EQ(shellLines, 2u);  // chmod and the editor
}

}  // namespace
}  // namespace vexa::cli
