#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "launch/requests.h"

namespace vexa::cli {

// The record and the value type of a data member pointer.
template <class>
struct MemberType;
template <class R, class T>
struct MemberType<T R::*> {
  using Record = R;
  using Value = T;
};

// The shell whose completion script `completion` prints.
struct CompletionRequest {
  std::string shell;

  bool operator==(const CompletionRequest&) const = default;
};

// One record per command, the one its table entry fills; the parser's own
// `help` has none, being answered before any request is made.
using Request = std::variant<launch::SshRequest, launch::ScpRequest, launch::SshfsRequest,
                             launch::SftpRequest, launch::RsyncRequest, launch::ProxyRequest,
                             launch::OpenRequest, launch::ClientSetupRequest, CompletionRequest>;

// Everything the command line set: the chosen command's request, whose
// fields it does not set keep their zero value.
struct ParsedValues {
  Request request;

  bool operator==(const ParsedValues&) const = default;
};

// Stores a value into the request of the command it belongs to. Returns
// whether the request has a place for it: a global switch has none in some
// requests (completion), while a command's own flag or argument always has
// one in its command's request, which the table's check (tableFaults) holds
// to.
template <class T>
using Store = bool (*)(Request& request, T value);

// Where a field of a request record is stored, for the table's entries.
template <auto Field>
bool storeField(Request& request, typename MemberType<decltype(Field)>::Value value) {
  using Record = typename MemberType<decltype(Field)>::Record;
  auto* record = std::get_if<Record>(&request);
  if (record) record->*Field = std::move(value);
  return record != nullptr;
}

// The same for a field of the options every launcher shares.
template <auto Field>
bool storeCommon(Request& request, typename MemberType<decltype(Field)>::Value value) {
  return std::visit(
      [&value](auto& record) {
        if constexpr (requires { record.common; }) {
          record.common.*Field = std::move(value);
          return true;
        }
        return false;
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
  Center,       // a center, user@center, or an ssh-config alias whose HostName is a center
  CenterList,   // centers, comma-separated, or all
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

// The empty request the parser fills for a command. It has no default, so a
// table entry without one does not build; make one with `of`, or with
// `answeredByParser` for the parser's own `help`, which never gets as far.
class BlankRequest {
 public:
  template <class Record>
  static constexpr BlankRequest of() {
    return BlankRequest([] { return Request(Record{}); });
  }
  static constexpr BlankRequest answeredByParser() { return BlankRequest(nullptr); }

  bool exists() const { return make_ != nullptr; }
  Request operator()() const { return make_(); }

 private:
  using Make = Request (*)();
  constexpr explicit BlankRequest(Make make) : make_(make) {}

  Make make_;
};

struct CommandSpec {
  std::string_view name;
  std::string_view help;
  std::vector<FlagSpec> flags;
  std::vector<ArgSpec> args;
  // Which request the command fills; what runs it follows from the request.
  BlankRequest blank;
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

// What is wrong with a table, one line each: a command's own flag or argument
// that its command's request has no place for. Empty for a sound table.
std::vector<std::string> tableFaults(const AppSpec& app);

// Name of the parser's own command that shows usage screens.
inline constexpr std::string_view helpCommandName = "help";

}  // namespace vexa::cli
