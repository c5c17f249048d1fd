// The command-line parser against the program's own command table, with the
// input's zero bytes as word breaks. Every way a parse ends must leave what
// the front end relies on: a command to run, a screen to draw, or a message.
#include <cstddef>
#include <cstdint>

#include "cli/command_table.h"
#include "cli/parser.h"
#include "cli/usage.h"
#include "fuzz_support.h"

using vexa::cli::ParseEnd;
using vexa::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = vexa::fuzz::bytesOf(data, size);
  const auto words = size == 0 ? std::vector<std::string>{} : vexa::fuzz::wordsOf(input);
  const auto& app = vexa::cli::commandTable();
  vexa::cli::ParsedValues values;
  const auto outcome = vexa::cli::parseCommandLine(app, words, values);
  switch (outcome.end) {
    case ParseEnd::Run:
      require(outcome.command != nullptr, "a run without a command", input);
      require(outcome.message.empty(), "a run with a message", input);
      break;
    case ParseEnd::Usage: {
      const auto screen = outcome.command ? vexa::cli::commandUsage(app, *outcome.command)
                                          : vexa::cli::topUsage(app);
      require(screen.starts_with("usage: vexa_cloud"), "a usage screen of another form", input);
      break;
    }
    case ParseEnd::Error:
      require(!outcome.message.empty(), "an error without a message", input);
      break;
    case ParseEnd::LongHelp:
    case ParseEnd::ManPage:
    case ParseEnd::Version:
      break;
  }
  return 0;
}
