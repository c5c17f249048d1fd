#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/logger.h"

namespace vexa::cli {

// Everything the command line can set; what it does not set keeps its zero value.
struct ParsedValues {
  bool debug = false;
  bool isSelect = false;

  std::string sshIdentity{};
  bool sshX11 = false;
  bool sshIPv6 = false;
  std::string sshDestination{};
  std::vector<std::string> sshArgs{};

  std::string scpIdentity{};
  bool scpIPv6 = false;
  std::vector<std::string> scpArgs{};

  std::string sshfsIdentity{};
  bool sshfsIPv6 = false;
  std::vector<std::string> sshfsArgs{};

  std::string sftpIdentity{};
  bool sftpIPv6 = false;
  std::string sftpBatch{};
  std::vector<std::string> sftpArgs{};

  std::string rsyncIdentity{};
  bool rsyncIPv6 = false;
  bool rsyncCompress = false;
  bool rsyncDryRun = false;
  bool rsyncDelete = false;
  bool rsyncUpdate = false;
  std::int64_t rsyncTimeout = 0;
  std::string rsyncExclude{};
  std::vector<std::string> rsyncArgs{};

  std::string proxyDestination{};
  bool proxyIPv6 = false;
  bool proxyTransfer = false;
  bool proxyFdPass = false;

  std::string configUser{};
  std::string configIdentity{};
  std::string configUnpinned{};
  bool configInstall = false;

  // The command names given to the parser's own `help` command.
  std::vector<std::string> helpCommands{};

  bool operator==(const ParsedValues&) const = default;
};

// What a flag does beyond storing its value; all but Store end the parse.
enum class FlagAction { Store, Help, Version, HelpLong, HelpMan };

// Where a flag's value goes. std::monostate marks the parser's own switches,
// whose effect is their FlagAction.
using FlagTarget = std::variant<std::monostate, bool ParsedValues::*, std::string ParsedValues::*,
                                std::int64_t ParsedValues::*>;

struct FlagSpec {
  std::string_view name;  // long name without dashes
  char shortName = 0;     // 0 when the flag has no one-letter form
  FlagTarget target;
  std::string_view help;
  FlagAction action = FlagAction::Store;
  bool hidden = false;  // known to the parser, absent from the usage screens

  // True for switches, which take no value word.
  bool isBool() const;
  // The value placeholder of the usage screens: the long name in capitals.
  std::string placeholder() const;
};

// A single word, or (for a list) all remaining words.
using ArgTarget =
    std::variant<std::string ParsedValues::*, std::vector<std::string> ParsedValues::*>;

struct ArgSpec {
  std::string_view name;
  bool required = false;
  ArgTarget target;
  std::string_view help;

  // True when the argument takes every remaining word.
  bool repeatable() const;
};

// A launcher that could not be built: the error the front end logs, and the
// text it then writes to standard output (rsync's examples).
struct LauncherRefusal {
  std::string message;
  std::string_view afterwards;
};

// The process status once the command ran, or why it could not start.
using CommandResult = std::expected<int, LauncherRefusal>;

// What runs a command once its line is accepted. It has no default and
// refuses a null function while compiling, so a table entry without its
// handler does not build.
class CommandHandler {
 public:
  using Function = CommandResult (*)(const ParsedValues& values, const base::Logger& logger);

  consteval CommandHandler(Function function) : function_(function) {  // NOLINT: implicit
    if (function == nullptr) throw "a command needs a handler";
  }

  CommandResult operator()(const ParsedValues& values, const base::Logger& logger) const {
    return function_(values, logger);
  }

 private:
  Function function_;
};

struct CommandSpec {
  std::string_view name;
  std::string_view help;
  std::vector<FlagSpec> flags;
  std::vector<ArgSpec> args;
  CommandHandler run;
  // Known to the parser and with a screen of its own, absent from the
  // program's usage screens and manual page.
  bool hidden = false;
};

struct AppSpec {
  std::string_view name;
  std::string_view help;
  std::vector<FlagSpec> flags;        // global and parser flags, in usage order
  std::vector<CommandSpec> commands;  // in usage order; the parser's `help` first

  // The command with exactly this name, or nullptr.
  const CommandSpec* findCommand(std::string_view commandName) const;
};

// The program's own command table, built once.
const AppSpec& commandTable();

// Name of the parser's own command that shows usage screens.
inline constexpr std::string_view helpCommandName = "help";

}  // namespace vexa::cli
