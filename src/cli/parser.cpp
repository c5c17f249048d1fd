#include "cli/parser.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <set>
#include <string_view>

#include "base/decimal.h"
#include "base/result.h"
#include "base/text.h"

namespace vexa::cli {

namespace {

// One flag occurrence, kept as written until the whole line is known to be
// well-formed, so that --help can still win over a bad value or a repeat.
struct Assignment {
  const FlagSpec* flag = nullptr;
  std::string written;               // the flag as typed, without any "=value"
  std::optional<std::string> value;  // the value word, or the text after "="
  bool negated = false;              // written with the "no-" prefix
};

ParseOutcome ending(ParseEnd end, const CommandSpec* command = nullptr) {
  return ParseOutcome{end, command, {}};
}

ParseOutcome failure(std::string message) {
  return ParseOutcome{ParseEnd::Error, nullptr, std::move(message)};
}

// A word the parser would read as a flag, so it cannot be a flag's value.
bool looksLikeFlag(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

std::optional<bool> readBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// A decimal number (fraction and exponent allowed) truncated toward zero.
base::Result<std::int64_t> readInteger(std::string_view text, std::string_view written) {
  auto invalid = [&] {
    return base::fail("invalid number " + base::quote(text) + " for flag '" + std::string(written) +
                      "'");
  };
  auto outOfRange = [&] {
    return base::fail("number " + base::quote(text) + " for flag '" + std::string(written) +
                      "' is out of range");
  };
  std::string_view digits = text;
  // The reader takes a minus sign but not a plus sign.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return invalid();
  }
  const auto read = base::readDecimal(digits);
  if (!read) return read.error() == base::DecimalFailure::OutOfRange ? outOfRange() : invalid();
  const double number = *read;
  if (std::isnan(number)) return invalid();
  double whole = std::trunc(number);
  // 2^63 is exact as a double; anything at or beyond it has no int64 value.
  constexpr double limit = 9223372036854775808.0;
  if (!(whole >= -limit && whole < limit)) return outOfRange();
  return static_cast<std::int64_t>(whole);
}

class Parser {
 public:
  Parser(const AppSpec& app, const std::vector<std::string>& words, ParsedValues& values)
      : app_(app), words_(words), values_(values) {}

  ParseOutcome run() {
    if (auto early = scan()) return *early;
    if (helpRequested_) return helpScreen(true);
    if (command_ && command_->name == helpCommandName) return helpScreen(false);
    if (command_) values_.request = command_->blank();
    if (auto failed = applyFlags()) return *failed;
    if (!command_) return ending(ParseEnd::Usage);
    if (auto failed = bindArguments()) return *failed;
    return ending(ParseEnd::Run, command_);
  }

 private:
  // Reads every word; ends early only on a malformed word or an action flag.
  std::optional<ParseOutcome> scan() {
    bool flagsEnded = false;
    for (next_ = 0; next_ < words_.size();) {
      const std::string& word = words_[next_++];
      if (!flagsEnded && word == "--") {
        flagsEnded = true;
      } else if (!flagsEnded && word.starts_with("--")) {
        if (auto early = longFlag(std::string_view(word).substr(2))) return early;
      } else if (!flagsEnded && looksLikeFlag(word)) {
        if (auto early = shortFlags(std::string_view(word).substr(1))) return early;
      } else if (!command_) {
        command_ = app_.findCommand(word);
        if (!command_) return failure("expected command but got " + base::quote(word));
      } else {
        positionals_.push_back(word);
      }
    }
    return std::nullopt;
  }

  std::optional<ParseOutcome> longFlag(std::string_view body) {
    size_t equals = body.find('=');
    std::string_view name = body.substr(0, equals);
    std::optional<std::string> inlineValue;
    if (equals != std::string_view::npos) inlineValue = std::string(body.substr(equals + 1));
    std::string written = "--" + std::string(name);

    const FlagSpec* flag = findLong(name);
    bool negated = false;
    if (!flag && name.starts_with("no-")) {
      flag = findLong(name.substr(3));
      // Only switches have an opposite; "--no-identity" names nothing.
      if (flag && !flag->isBool()) flag = nullptr;
      negated = flag != nullptr;
    }
    if (!flag) return failure("unknown long flag '" + written + "'");
    if (flag->isBool()) return takeSwitch(*flag, std::move(written), inlineValue, negated);
    if (!inlineValue) {
      inlineValue = takeValueWord();
      if (!inlineValue) return failure("expected argument for flag '" + written + "'");
    }
    assignments_.push_back({flag, std::move(written), std::move(inlineValue), false});
    return std::nullopt;
  }

  // A group of one-letter flags; a value flag takes the rest of the group
  // (-iFILE, -6iFILE) or, when nothing follows, the next word.
  std::optional<ParseOutcome> shortFlags(std::string_view letters) {
    size_t at = 0;
    while (at < letters.size()) {
      size_t length = std::max<size_t>(1, base::utf8SequenceLength(letters.substr(at)));
      std::string_view letter = letters.substr(at, length);
      std::string written = "-" + std::string(letter);
      const FlagSpec* flag = length == 1 ? findShort(letter.front()) : nullptr;
      if (!flag) return failure("unknown short flag '" + written + "'");
      at += length;
      if (flag->isBool()) {
        if (auto early = takeSwitch(*flag, std::move(written), std::nullopt, false)) return early;
        continue;
      }
      std::optional<std::string> value;
      if (at < letters.size()) {
        value = std::string(letters.substr(at));
      } else {
        value = takeValueWord();
        if (!value) return failure("expected argument for flag '" + written + "'");
      }
      assignments_.push_back({flag, std::move(written), std::move(value), false});
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<ParseOutcome> takeSwitch(const FlagSpec& flag, std::string written,
                                         const std::optional<std::string>& value, bool negated) {
    if (flag.action == FlagAction::Store) {
      assignments_.push_back({&flag, std::move(written), value, negated});
      return std::nullopt;
    }
    bool on = true;
    if (value) {
      std::optional<bool> parsed = readBool(*value);
      if (!parsed) return failure(badBool(*value, written));
      on = *parsed;
    }
    if (negated) on = !on;
    if (!on) {
      if (flag.action == FlagAction::Help) helpRequested_ = false;
      return std::nullopt;
    }
    switch (flag.action) {
      case FlagAction::Help:
        helpRequested_ = true;
        return std::nullopt;
      case FlagAction::Version:
        return ending(ParseEnd::Version);
      case FlagAction::HelpLong:
        return ending(ParseEnd::LongHelp);
      case FlagAction::HelpMan:
        return ending(ParseEnd::ManPage);
      case FlagAction::Store:
        break;
    }
    return std::nullopt;
  }

  // The next word as a flag's value, unless there is none or it is a flag.
  std::optional<std::string> takeValueWord() {
    if (next_ >= words_.size() || looksLikeFlag(words_[next_])) return std::nullopt;
    return words_[next_++];
  }

  static std::string badBool(std::string_view text, std::string_view written) {
    return "invalid boolean value " + base::quote(text) + " for flag '" + std::string(written) +
           "'";
  }

  // Global flags are known everywhere, a command's own only after its name.
  const FlagSpec* findLong(std::string_view name) const {
    return findFlag([name](const FlagSpec& flag) { return flag.name == name; });
  }

  const FlagSpec* findShort(char letter) const {
    return findFlag([letter](const FlagSpec& flag) { return flag.shortName == letter; });
  }

  // The first global flag that matches, else the first of the command's own.
  template <class Matches>
  const FlagSpec* findFlag(Matches matches) const {
    for (const auto* flags : {&app_.flags, command_ ? &command_->flags : nullptr}) {
      if (flags == nullptr) continue;
      for (const auto& flag : *flags) {
        if (matches(flag)) return &flag;
      }
    }
    return nullptr;
  }

  // `help ssh`, `ssh --help`, `--help ssh` and `help ssh --help` all show the
  // ssh screen; `help` alone the top-level one, `help --help` its own.
  ParseOutcome helpScreen(bool fromHelpFlag) const {
    if (!command_ || command_->name != helpCommandName) return ending(ParseEnd::Usage, command_);
    if (positionals_.empty()) return ending(ParseEnd::Usage, fromHelpFlag ? command_ : nullptr);
    const CommandSpec* named = app_.findCommand(positionals_.front());
    if (!named) return failure("expected command but got " + base::quote(positionals_.front()));
    return ending(ParseEnd::Usage, named);
  }

  std::optional<ParseOutcome> applyFlags() {
    std::set<const FlagSpec*> seen;
    for (const auto& assignment : assignments_) {
      const FlagSpec& flag = *assignment.flag;
      if (!seen.insert(&flag).second) {
        return failure("flag '" + std::string(flag.name) + "' cannot be repeated");
      }
      if (auto failed = store(assignment)) return failed;
    }
    return std::nullopt;
  }

  std::optional<ParseOutcome> store(const Assignment& assignment) {
    const FlagTarget& target = assignment.flag->target;
    if (auto* store = std::get_if<Store<bool>>(&target)) {
      bool on = true;
      if (assignment.value) {
        std::optional<bool> parsed = readBool(*assignment.value);
        if (!parsed) return failure(badBool(*assignment.value, assignment.written));
        on = *parsed;
      }
      (*store)(values_.request, assignment.negated ? !on : on);
    } else if (auto* text = std::get_if<Store<std::string>>(&target)) {
      (*text)(values_.request, assignment.value.value_or(""));
    } else if (auto* integer = std::get_if<Store<std::int64_t>>(&target)) {
      auto number = readInteger(assignment.value.value_or(""), assignment.written);
      if (!number) return failure(number.error().message);
      (*integer)(values_.request, *number);
    }
    return std::nullopt;
  }

  std::optional<ParseOutcome> bindArguments() {
    size_t taken = 0;
    for (const auto& arg : command_->args) {
      size_t left = positionals_.size() - taken;
      if (left == 0 && arg.required) {
        return failure("required argument '" + std::string(arg.name) + "' not provided");
      }
      if (auto* list = std::get_if<Store<std::vector<std::string>>>(&arg.target)) {
        (*list)(values_.request,
                {positionals_.begin() + static_cast<std::ptrdiff_t>(taken), positionals_.end()});
        taken = positionals_.size();
      } else if (left > 0) {
        std::get<Store<std::string>>(arg.target)(values_.request, positionals_[taken++]);
      }
    }
    if (taken < positionals_.size()) {
      return failure("unexpected argument " + base::quote(positionals_[taken]));
    }
    return std::nullopt;
  }

  const AppSpec& app_;
  const std::vector<std::string>& words_;
  ParsedValues& values_;
  size_t next_ = 0;
  const CommandSpec* command_ = nullptr;
  bool helpRequested_ = false;
  std::vector<Assignment> assignments_;
  std::vector<std::string> positionals_;
};

}  // namespace

ParseOutcome parseCommandLine(const AppSpec& app, const std::vector<std::string>& words,
                              ParsedValues& values) {
  return Parser(app, words, values).run();
}

}  // namespace vexa::cli
