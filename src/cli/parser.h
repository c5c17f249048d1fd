#pragma once

#include <string>
#include <vector>

#include "cli/command_table.h"

namespace vexa::cli {

// How a parse ends: either a command to run, or one of the parser's own exits.
enum class ParseEnd {
  Run,       // `command` is chosen and the values are filled
  Usage,     // show the screen of `command`, or the top-level one when it is null
  LongHelp,  // --help-long
  ManPage,   // --help-man
  Version,   // --version
  Error,     // `message` says what is wrong with the line
};

struct ParseOutcome {
  ParseEnd end = ParseEnd::Error;
  const CommandSpec* command = nullptr;
  std::string message;
};

// Parses the words after the program path against `app`, storing into
// `values`. A flag that ends the program with fixed output (version, long
// help, man page) acts as soon as it is read; --help waits for the end of
// the line so it knows the command, and then wins over missing arguments,
// repeated flags and bad values, but not over unknown words or a value flag
// left without its value.
ParseOutcome parseCommandLine(const AppSpec& app, const std::vector<std::string>& words,
                              ParsedValues& values);

}  // namespace vexa::cli
