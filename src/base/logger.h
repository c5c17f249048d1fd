#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::base {

// A copyable handle onto one key=value line sink. Every event becomes one
// line written in one piece, so events from several threads never interleave.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  Logger();
  // Writes each finished line (newline included) to `sink`; for tests.
  explicit Logger(Sink sink);

  // caller=FILE:LINE msg=TEXT
  void Msg(std::string_view text,
           std::source_location where = std::source_location::current()) const;
  // caller=FILE:LINE err=TEXT
  void Err(std::string_view text,
           std::source_location where = std::source_location::current()) const;
  // level=error caller=FILE:LINE msg=TEXT
  void Error(std::string_view text,
             std::source_location where = std::source_location::current()) const;

 private:
  // `level` (when not empty), caller, then `key`=`text`.
  void write(std::string_view level, std::string_view key, std::string_view text,
             const std::source_location& where) const;

  std::shared_ptr<Sink> sink_;
};

// A logfmt value: unchanged when plain, else double-quoted with escapes. Any
// character a terminal would act on (C0, DEL, C1, bidirectional overrides
// and isolates) is written as \uNNNN, so a value from outside cannot act on
// the terminal the line is printed on.
std::string logfmtValue(std::string_view value);

}  // namespace vexa::base
