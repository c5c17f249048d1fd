#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"

namespace vexa::cli {

// "ssh [<flags>] <destination> [<command>...]": the command's name and grammar.
std::string commandSynopsis(const CommandSpec& command);

// "-i, --identity=IDENTITY", or "    --timeout=TIMEOUT" for a flag without a letter.
std::string flagLabel(const FlagSpec& flag);

// "<destination>" when required, "[<command>]" when optional.
std::string argLabel(const ArgSpec& arg);

// The lines of a help text with the blank lines around it dropped; the
// others are kept exactly, so indented tables and examples survive.
std::vector<std::string> helpLines(std::string_view text);

// The screen for the program as a whole (no command, `help`, --help).
std::string topUsage(const AppSpec& app);

// The screen for one command (`help ssh`, `ssh --help`).
std::string commandUsage(const AppSpec& app, const CommandSpec& command);

// The top-level screen with every command's flags and arguments (--help-long).
std::string longUsage(const AppSpec& app);

}  // namespace vexa::cli
