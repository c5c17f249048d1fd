#include "cli/completion_data.h"

#include <algorithm>
#include <string_view>
#include <variant>

#include "base/text.h"
#include "cli/completion_shell_files.h"

namespace vexa::cli {

namespace {

using Kind = Completion;

std::string_view kindWord(Kind kind) {
  switch (kind) {
    case Kind::None:
      return "none";
    case Kind::Path:
      return "path";
    case Kind::Destination:
      return "dest";
    case Kind::Operand:
      return "operand";
    case Kind::Command:
      return "command";
    case Kind::Center:
      return "center";
    case Kind::CenterList:
      return "centers";
  }
  return "none";
}

// Word lists in the scripts: one blank between words.
std::string join(const std::vector<std::string>& words) {
  return base::join(words, " ");
}

std::vector<std::string> flagWords(const std::vector<FlagSpec>& flags) {
  std::vector<std::string> words;
  for (const auto& flag : flags) {
    if (flag.shortName) words.push_back(std::string("-") + flag.shortName);
    words.push_back("--" + std::string(flag.name));
  }
  return words;
}

// "-i=path --identity=path": the flags that take a value word, and its kind.
std::vector<std::string> valueWords(const std::vector<FlagSpec>& flags) {
  std::vector<std::string> words;
  for (const auto& flag : flags) {
    if (flag.isBool()) continue;
    std::string kind(kindWord(flag.completion));
    if (flag.shortName) words.push_back(std::string("-") + flag.shortName + "=" + kind);
    words.push_back("--" + std::string(flag.name) + "=" + kind);
  }
  return words;
}

// "dest none*": the kind of each positional argument; "*" marks one that
// takes every remaining word.
std::vector<std::string> argWords(const CommandSpec& command) {
  std::vector<std::string> words;
  for (const auto& arg : command.args) {
    std::string word(kindWord(arg.completion));
    if (arg.repeatable()) word += '*';
    words.push_back(word);
  }
  return words;
}

std::vector<std::string> commandNames(const AppSpec& app) {
  std::vector<std::string> names;
  for (const auto& command : app.commands)
    names.emplace_back(command.name);
  return names;
}

// The first sentence of a help text, fit for a one-line description.
std::string summary(std::string_view help) {
  std::size_t start = help.find_first_not_of("\n ");
  if (start == std::string_view::npos) return "";
  std::string_view line = help.substr(start, help.find('\n', start) - start);
  std::size_t stop = line.find(". ");
  if (stop != std::string_view::npos) line = line.substr(0, stop + 1);
  return std::string(line);
}

// A description inside an _arguments "[...]".
std::string zshDescription(std::string_view help) {
  std::string out;
  for (char c : summary(help)) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zshAction(Kind kind) {
  switch (kind) {
    case Kind::Path:
      return "_files";
    case Kind::Destination:
      return "_vexa_cloud_destinations";
    case Kind::Operand:
      return "_vexa_cloud_operands";
    case Kind::Command:
      return "_vexa_cloud_commands";
    case Kind::Center:
      return "_vexa_cloud_center_destinations";
    case Kind::CenterList:
      return "_vexa_cloud_center_list";
    case Kind::None:
      return " ";
  }
  return " ";
}

// One _arguments word per flag: exclusion group, forms, description, value.
std::vector<std::string> zshFlagSpecs(const std::vector<FlagSpec>& flags) {
  std::vector<std::string> specs;
  for (const auto& flag : flags) {
    std::string longForm = "--" + std::string(flag.name);
    // Appended, not added to a literal: GCC 12 warns falsely (-Wrestrict) on
    // "literal" + temporary once optimising.
    std::string describe = "[";
    describe += zshDescription(flag.help);
    describe += ']';
    if (!flag.isBool()) {
      describe += ":" + base::toLowerAscii(flag.placeholder()) + ":" + zshAction(flag.completion);
      longForm += "=";
    }
    if (flag.shortName) {
      std::string shortForm = std::string("-") + flag.shortName + (flag.isBool() ? "" : "+");
      specs.push_back(base::shellQuote("(-" + std::string(1, flag.shortName) + " --" +
                                       std::string(flag.name) + ")") +
                      "{" + shortForm + "," + longForm + "}" + base::shellQuote(describe));
    } else {
      specs.push_back(base::shellQuote(longForm + describe));
    }
  }
  return specs;
}

}  // namespace

std::vector<std::string> centerNames(const std::vector<access::cluster>& catalog) {
  std::vector<std::string> names;
  auto add = [&names](const std::string& written) {
    std::string name = base::toLowerAscii(written);
    if (!name.empty() && std::ranges::find(names, name) == names.end()) names.push_back(name);
  };
  for (const auto& entry : catalog) {
    add(entry.Short);
    add(entry.Long);
  }
  return names;
}

namespace {

// The first lines of a data block: what made it, and how to make it again.
std::string dataHeader() {
  return "# Generated by vexa_gen_user_files from the command table and the center catalog;\n"
         "# do not edit. Regenerate: cmake --build build --target vexa_gen_user_files &&\n"
         "# build/tools/vexa_gen_user_files .\n";
}

}  // namespace

std::string bashCompletionData(const AppSpec& app, const std::vector<std::string>& centers) {
  std::string out = dataHeader();
  out += "_vexa_cloud_commands=" + base::shellQuote(join(commandNames(app))) + "\n";
  out += "_vexa_cloud_centers=" + base::shellQuote(join(centers)) + "\n";
  out += "_vexa_cloud_global_flags=" + base::shellQuote(join(flagWords(app.flags))) + "\n";
  out += "_vexa_cloud_global_values=" + base::shellQuote(join(valueWords(app.flags))) + "\n";
  out +=
      "\n# _vexa_cloud_grammar COMMAND: sets flags (the command's own), values (those\n"
      "# that take a value word, with what it is completed from) and args (what each\n"
      "# positional argument is completed from; \"*\" takes every remaining word).\n"
      "_vexa_cloud_grammar() {\n  case $1 in\n";
  for (const auto& command : app.commands) {
    out += "    " + std::string(command.name) + ")\n";
    out += "      flags=" + base::shellQuote(join(flagWords(command.flags))) + "\n";
    out += "      values=" + base::shellQuote(join(valueWords(command.flags))) + "\n";
    out += "      args=" + base::shellQuote(join(argWords(command))) + "\n";
    out += "      ;;\n";
  }
  out += "    *) flags= values= args= ;;\n  esac\n}\n";
  return out;
}

std::string zshCompletionData(const AppSpec& app, const std::vector<std::string>& centers) {
  std::string out = dataHeader();
  out += "_vexa_cloud_centers=(" + join(centers) + ")\n";
  out += "_vexa_cloud_command_list=(\n";
  for (const auto& command : app.commands)
    out += "  " + base::shellQuote(std::string(command.name) + ":" + summary(command.help)) + "\n";
  out += ")\n";
  out += "_vexa_cloud_global=(\n";
  for (const auto& spec : zshFlagSpecs(app.flags))
    out += "  " + spec + "\n";
  out += ")\n";
  // The _arguments specs of each command after the global ones: its flags,
  // then its arguments, numbered, or "*" for one that takes the rest.
  for (const auto& command : app.commands) {
    out += "_vexa_cloud_specs_" + std::string(command.name) + "=(\n";
    for (const auto& spec : zshFlagSpecs(command.flags))
      out += "  " + spec + "\n";
    int position = 1;
    for (const auto& arg : command.args) {
      std::string label(arg.name);
      std::string where = arg.repeatable() ? "*" : std::to_string(position++);
      out += "  " + base::shellQuote(where + ":" + label + ":" + zshAction(arg.completion)) + "\n";
    }
    out += ")\n";
  }
  return out;
}

std::string assembleCompletion(std::string_view shellFile, std::string_view data) {
  std::size_t at = shellFile.find(completionDataMarker);
  if (at == std::string_view::npos) return std::string(shellFile);
  std::string out(shellFile.substr(0, at));
  out += data;
  out += shellFile.substr(at + completionDataMarker.size());
  return out;
}

std::string completionScript(std::string_view shell) {
  std::vector<std::string> centers = centerNames(access::catalog().clusters);
  if (shell == "bash") {
    return assembleCompletion(bashCompletionShell, bashCompletionData(commandTable(), centers));
  }
  if (shell == "zsh") {
    return assembleCompletion(zshCompletionShell, zshCompletionData(commandTable(), centers));
  }
  return "";
}

}  // namespace vexa::cli
