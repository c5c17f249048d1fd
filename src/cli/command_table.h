#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/logger.h"
#include "launch/client_setup.h"
#include "launch/launchers.h"
#include "launch/proxy.h"

namespace vexa::cli {

// The record and the value type of a data member pointer.
template <class>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
  using Record = R;
  using Value = T;
};

// The first parameter of a function pointer.
template <class>
struct FirstParameter;
template <class Result, class First, class... Rest>
struct FirstParameter<Result (*)(First, Rest...)> {
  using Type = First;
};

// The names given to the parser's own `help` command.
struct HelpRequest {
  std::vector<std::string> commands;

  bool operator==(const HelpRequest&) const = default;
};

// The shell whose completion script `completion` prints.
struct CompletionRequest {
  std::string shell;

  bool operator==(const CompletionRequest&) const = default;
};

// One record per command, the one its table entry fills.
using Request = std::variant<HelpRequest, launch::SshRequest, launch::ScpRequest,
                             launch::SshfsRequest, launch::SftpRequest, launch::RsyncRequest,
                             launch::ProxyRequest, launch::ClientSetupRequest, CompletionRequest>;

// Everything the command line set: the chosen command's request, whose
// fields it does not set keep their zero value.
struct ParsedValues {
  Request request;

  bool operator==(const ParsedValues&) const = default;
};

// Stores a value into the request of the command it belongs to; a request
// of another command is left alone.
template <class T>
using Store = void (*)(Request& request, T value);

// Where a field of a request record is stored, for the table's entries.
template <auto Field>
void storeField(Request& request, typename MemberType<decltype(Field)>::Value value) {
  using Record = typename MemberType<decltype(Field)>::Record;
  if (auto* record = std::get_if<Record>(&request)) record->*Field = std::move(value);
}

// The same for a field of the options every launcher shares; the requests
// without them (help, config) ignore the global switches.
template <auto Field>
void storeCommon(Request& request, typename MemberType<decltype(Field)>::Value value) {
  std::visit(
      [&value](auto& record) {
        if constexpr (requires { record.common; }) record.common.*Field = std::move(value);
      },
      request);
}

// What a value word is completed from in the shell completion scripts.
enum class Completion {
  None,         // nothing useful to offer (a remote command, a number)
  Path,         // a local path
  Destination,  // an ssh-config alias, or user@center
  Operand,      // a local path, alias: or user@center:
  Command,      // one of the program's commands
};

// What a flag does beyond storing its value; all but Store end the parse.
enum class FlagAction { Store, Help, Version, HelpLong, HelpMan };

// Where a flag's value goes. std::monostate marks the parser's own switches,
// whose effect is their FlagAction.
using FlagTarget =
    std::variant<std::monostate, Store<bool>, Store<std::string>, Store<std::int64_t>>;

struct FlagSpec {
  std::string_view name;  // long name without dashes
  char shortName = 0;     // 0 when the flag has no one-letter form
  FlagTarget target;
  std::string_view help;
  Completion completion = Completion::None;  // of the value word; switches have none
  FlagAction action = FlagAction::Store;
  bool hidden = false;  // known to the parser, absent from the usage screens

  // True for switches, which take no value word.
  bool isBool() const;
  // The value placeholder of the usage screens: the long name in capitals.
  std::string placeholder() const;
};

// A single word, or (for a list) all remaining words.
using ArgTarget = std::variant<Store<std::string>, Store<std::vector<std::string>>>;

struct ArgSpec {
  std::string_view name;
  bool required = false;
  ArgTarget target;
  std::string_view help;
  Completion completion = Completion::None;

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

// What runs a command once its line is accepted, and the empty request the
// parser fills for it. It has no default, so a table entry without its
// handler does not build; make one with `of`.
class CommandHandler {
 public:
  // Runs `Function`, which takes the request record of its own command.
  template <auto Function>
  static constexpr CommandHandler of() {
    using Record = std::remove_cvref_t<typename FirstParameter<decltype(Function)>::Type>;
    return CommandHandler([] { return Request(Record{}); },
                          [](const Request& request, const base::Logger& logger) -> CommandResult {
                            return Function(std::get<Record>(request), logger);
                          });
  }

  // The command's request before the command line fills it.
  Request blankRequest() const { return blank_(); }

  CommandResult operator()(const Request& request, const base::Logger& logger) const {
    return function_(request, logger);
  }

 private:
  using Blank = Request (*)();
  using Function = CommandResult (*)(const Request&, const base::Logger&);
  constexpr CommandHandler(Blank blank, Function function) : blank_(blank), function_(function) {}

  Blank blank_;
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
