#include "cli/usage.h"

#include <algorithm>

#include "base/text.h"

namespace vexa::cli {

namespace {

// Screens are laid out for the classic terminal width, whatever the
// terminal, so that their text is the same wherever it is captured.
constexpr size_t screenWidth = 80;
// Help columns never get narrower than this, even beside a long label.
constexpr size_t minimumHelpWidth = 30;

std::string blanks(size_t count) {
  return std::string(count, ' ');
}

std::string trimRight(std::string line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
    line.pop_back();
  return line;
}

// Greedy word wrap of unindented lines; a line that begins with a blank is
// pre-formatted and kept whole.
std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> out;
  for (const std::string& line : base::split(text, '\n')) {
    if (line.starts_with(' ')) {
      out.push_back(trimRight(line));
      continue;
    }
    std::string current;
    for (const std::string& word : base::split(line, ' ')) {
      if (current.empty()) {
        current = word;
        continue;
      }
      std::string longer = current + " " + word;
      if (base::displayWidth(longer) > width) {
        out.push_back(trimRight(current));
        current = word;
      } else {
        current = std::move(longer);
      }
    }
    out.push_back(trimRight(current));
  }
  return out;
}

struct Row {
  std::string label;
  std::string_view help;
};

// Labels in one column, help beside them, wrapped to the screen width.
void appendTable(std::string& out, const std::vector<Row>& rows, size_t indent) {
  size_t labelWidth = 0;
  for (const auto& row : rows)
    labelWidth = std::max(labelWidth, base::displayWidth(row.label));
  size_t column = indent + labelWidth + 2;
  size_t helpWidth = std::max(minimumHelpWidth, screenWidth > column ? screenWidth - column : 0);
  for (const auto& row : rows) {
    std::vector<std::string> lines = wrap(row.help, helpWidth);
    std::string first = blanks(indent) + row.label;
    if (lines.empty() || lines.front().empty()) {
      out += first + "\n";
    } else {
      out += first + blanks(column - indent - base::displayWidth(row.label)) + lines.front() + "\n";
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      out += lines[i].empty() ? "\n" : blanks(column) + lines[i] + "\n";
    }
  }
}

void appendIndented(std::string& out, std::string_view text, size_t indent) {
  for (const std::string& line : helpLines(text)) {
    out += line.empty() ? "\n" : blanks(indent) + line + "\n";
  }
}

std::vector<Row> flagRows(const std::vector<FlagSpec>& flags) {
  std::vector<Row> rows;
  for (const auto& flag : flags) {
    if (!flag.hidden) rows.push_back({flagLabel(flag), flag.help});
  }
  return rows;
}

std::vector<Row> argRows(const CommandSpec& command) {
  std::vector<Row> rows;
  for (const auto& arg : command.args)
    rows.push_back({argLabel(arg), arg.help});
  return rows;
}

bool hasVisibleFlags(const std::vector<FlagSpec>& flags) {
  return std::any_of(flags.begin(), flags.end(), [](const FlagSpec& f) { return !f.hidden; });
}

// Usage line, help text and global flags: the head of both top-level screens.
std::string programHead(const AppSpec& app) {
  std::string out = "usage: " + std::string(app.name) + " [<flags>] <command> [<args> ...]\n\n";
  if (!helpLines(app.help).empty()) {
    appendIndented(out, app.help, 0);
    out += "\n";
  }
  out += "Flags:\n";
  appendTable(out, flagRows(app.flags), 2);
  return out;
}

}  // namespace

std::string commandSynopsis(const CommandSpec& command) {
  std::string out(command.name);
  if (hasVisibleFlags(command.flags)) out += " [<flags>]";
  for (const auto& arg : command.args) {
    std::string shown = "<" + std::string(arg.name) + ">";
    if (arg.repeatable()) shown += "...";
    out += " " + (arg.required ? shown : "[" + shown + "]");
  }
  return out;
}

std::string flagLabel(const FlagSpec& flag) {
  std::string out = flag.shortName ? std::string("-") + flag.shortName + ", " : blanks(4);
  out += "--" + std::string(flag.name);
  if (!flag.isBool()) out += "=" + flag.placeholder();
  return out;
}

std::string argLabel(const ArgSpec& arg) {
  std::string shown = "<" + std::string(arg.name) + ">";
  return arg.required ? shown : "[" + shown + "]";
}

std::vector<std::string> helpLines(std::string_view text) {
  std::vector<std::string> lines = base::split(text, '\n');
  auto blank = [](const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
  };
  while (!lines.empty() && blank(lines.back()))
    lines.pop_back();
  auto first = std::find_if_not(lines.begin(), lines.end(), blank);
  lines.erase(lines.begin(), first);
  for (auto& line : lines)
    line = trimRight(std::move(line));
  return lines;
}

namespace {

// The program's head and its commands; with `details`, each command's own
// flags and arguments as well.
std::string programUsage(const AppSpec& app, bool details) {
  std::string out = programHead(app);
  out += "\nCommands:\n";
  bool first = true;
  for (const CommandSpec& command : app.commands) {
    if (command.hidden) continue;
    if (!first) out += "\n";
    first = false;
    out += "  " + commandSynopsis(command) + "\n";
    appendIndented(out, command.help, 4);
    if (!details) continue;
    if (hasVisibleFlags(command.flags)) {
      out += "\n    Flags:\n";
      appendTable(out, flagRows(command.flags), 6);
    }
    if (!command.args.empty()) {
      out += "\n    Args:\n";
      appendTable(out, argRows(command), 6);
    }
  }
  return out;
}

}  // namespace

std::string topUsage(const AppSpec& app) {
  return programUsage(app, false);
}

std::string commandUsage(const AppSpec& app, const CommandSpec& command) {
  std::string out = "usage: " + std::string(app.name) + " " + commandSynopsis(command) + "\n\n";
  if (!helpLines(command.help).empty()) {
    appendIndented(out, command.help, 0);
    out += "\n";
  }
  out += "Flags:\n";
  std::vector<Row> rows = flagRows(app.flags);
  std::vector<Row> own = flagRows(command.flags);
  rows.insert(rows.end(), own.begin(), own.end());
  appendTable(out, rows, 2);
  if (!command.args.empty()) {
    out += "\nArgs:\n";
    appendTable(out, argRows(command), 2);
  }
  return out;
}

std::string longUsage(const AppSpec& app) {
  return programUsage(app, true);
}

}  // namespace vexa::cli
