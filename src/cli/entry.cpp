#include "cli/entry.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/catalog.h"
#include "access/http_client.h"
#include "base/logger.h"
#include "base/standard_descriptors.h"
#include "base/text.h"
#include "cli/command_dispatch.h"
#include "cli/command_table.h"
#include "cli/man_page.h"
#include "cli/own_version.h"
#include "cli/parser.h"
#include "cli/usage.h"

namespace vexa::cli {

namespace {

// False when the text could not be written completely (a full disk, a closed pipe).
bool writeAll(std::FILE* stream, std::string_view text) {
  // An empty view may carry a null pointer, which fwrite must never be given.
  size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), stream);
  return std::fflush(stream) == 0 && written == text.size();
}

// Parse errors name the file the program was started as, so a renamed copy
// reports its own name; everything else says the program's name.
std::string invokedName(int argc, char** argv) {
  std::string name = argc > 0 && argv[0] ? base::baseName(argv[0]) : std::string();
  return name.empty() ? std::string(commandTable().name) : name;
}

}  // namespace

int runMain(int argc, char** argv) {
  base::reopenClosedStandardDescriptors();
  const AppSpec& app = commandTable();
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i)
    words.emplace_back(argv[i]);

  ParsedValues values;
  ParseOutcome outcome = parseCommandLine(app, words, values);
  switch (outcome.end) {
    case ParseEnd::Usage:
      writeAll(stderr, outcome.command ? commandUsage(app, *outcome.command) : topUsage(app));
      return 0;
    // These are made to be redirected into files, so a lost write must not pass for success.
    case ParseEnd::LongHelp:
      return writeAll(stdout, longUsage(app)) ? 0 : 1;
    case ParseEnd::ManPage:
      return writeAll(stdout, manPage(app, ownManPageStamp())) ? 0 : 1;
    case ParseEnd::Version:
      writeAll(stderr, VersionString() + "\n");
      return 0;
    case ParseEnd::Error:
      writeAll(stderr, invokedName(argc, argv) + ": error: " + outcome.message + ", try --help\n");
      return 1;
    case ParseEnd::Run:
      break;
  }

  // Nothing below runs unless the command line was accepted. What the
  // requests need is set up beside the catalog and the launcher's own
  // reading of the configuration and the key, for a launch only.
  std::optional<access::RequestPreparation> requestsPrepared;
  if (makesRequests(values.request)) requestsPrepared.emplace();
  base::Logger logger;
  if (const auto& failure = access::catalog().failure) logger.Error(failure->message);

  CommandResult result = runCommand(values.request, logger);
  if (!result) {
    // A constructor's error, reported once and without a level.
    logger.Msg(result.error().message);
    writeAll(stdout, result.error().afterwards);
    return 1;
  }
  return *result;
}

}  // namespace vexa::cli
