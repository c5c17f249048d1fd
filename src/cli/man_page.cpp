#include "cli/man_page.h"

#include "base/build_config.h"
#include "base/build_info.h"
#include "base/text.h"
#include "cli/usage.h"

namespace vexa::cli {

namespace {

// One line of text made safe for roff: backslashes and minus signs escaped,
// and a leading dot or quote defused so it is never read as a request.
std::string roffText(std::string_view text) {
  std::string out;
  if (text.starts_with('.') || text.starts_with('\'')) out = "\\&";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // An ASCII minus, so options copied from the page still work.
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Help texts carry their own tables and examples, so they are set unfilled.
void appendVerbatim(std::string& out, std::string_view text) {
  std::vector<std::string> lines = helpLines(text);
  if (lines.empty()) return;
  out += ".PP\n.nf\n";
  for (const auto& line : lines)
    out += line.empty() ? ".sp\n" : roffText(line) + "\n";
  out += ".fi\n";
}

void appendFlag(std::string& out, const FlagSpec& flag) {
  out += ".TP\n";
  if (flag.shortName) out += "\\fB" + roffText(std::string("-") + flag.shortName) + "\\fR, ";
  out += "\\fB" + roffText("--" + std::string(flag.name)) + "\\fR";
  if (!flag.isBool()) out += "=\\fI" + roffText(flag.placeholder()) + "\\fR";
  out += "\n" + roffText(flag.help) + "\n";
}

void appendFlags(std::string& out, const std::vector<FlagSpec>& flags) {
  for (const auto& flag : flags) {
    if (!flag.hidden) appendFlag(out, flag);
  }
}

std::string buildDate() {
  std::string stamp = base::Buildstamp;
  return stamp.substr(0, stamp.find('_'));
}

}  // namespace

std::string manPage(const AppSpec& app) {
  std::string name = roffText(app.name);
  std::string upper;
  for (char c : name)
    upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;

  std::string out;
  out += ".TH " + upper + " 1 \"" + buildDate() + "\" \"" + name + " " + roffText(base::Version) +
         "\" \"User Commands\"\n";
  // Option names and paths read better unbroken and without stretched blanks.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n";
  out += name +
         " \\- log in to supercomputing centers and copy files to and from them through relay "
         "nodes\n";
  out += ".SH SYNOPSIS\n";
  out += ".B " + name + "\n";
  out += "[\\fIflags\\fR] \\fIcommand\\fR [\\fIargs\\fR ...]\n";
  out += ".SH DESCRIPTION\n";
  appendVerbatim(out, app.help);
  out += ".SH OPTIONS\n";
  appendFlags(out, app.flags);
  out += ".SH COMMANDS\n";
  for (const auto& command : app.commands) {
    if (command.hidden) continue;
    out += ".SS\n\\fB" + roffText(commandSynopsis(command)) + "\\fR\n";
    appendVerbatim(out, command.help);
    appendFlags(out, command.flags);
    for (const auto& arg : command.args) {
      out += ".TP\n\\fI" + roffText(argLabel(arg)) + "\\fR\n" + roffText(arg.help) + "\n";
    }
  }
  return out;
}

}  // namespace vexa::cli
