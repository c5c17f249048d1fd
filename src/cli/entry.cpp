#include "cli/entry.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "access/catalog.h"
#include "base/logger.h"
#include "base/text.h"
#include "cli/command_table.h"
#include "cli/man_page.h"
#include "cli/parser.h"
#include "cli/usage.h"
#include "launch/launchers.h"

namespace vexa::cli {

namespace {

// False when the text could not be written completely (a full disk, a closed pipe).
bool writeAll(std::FILE* stream, std::string_view text) {
  size_t written = std::fwrite(text.data(), 1, text.size(), stream);
  return std::fflush(stream) == 0 && written == text.size();
}

// Parse errors name the file the program was started as, so a renamed copy
// reports its own name; everything else says the program's name.
std::string invokedName(int argc, char** argv) {
  std::string name = argc > 0 && argv[0] ? base::baseName(argv[0]) : std::string();
  return name.empty() ? std::string(commandTable().name) : name;
}

// A launcher that cannot be built is reported once, without a level.
template <class Launcher>
int runLauncher(base::Result<Launcher> launcher, const base::Logger& logger) {
  if (!launcher) {
    logger.Msg(launcher.error().message);
    return 1;
  }
  return launcher->Run();
}

int dispatch(std::string_view command, ParsedValues& v, const base::Logger& logger) {
  using namespace launch;
  if (command == "ssh") {
    return runLauncher(newSSHCommand(logger, v.sshDestination, v.sshIdentity, v.isSelect, v.sshIPv6,
                                     v.sshX11, v.debug, v.sshArgs),
                       logger);
  }
  if (command == "scp") {
    return runLauncher(
        newScpCommand(logger, v.scpIdentity, v.scpIPv6, v.isSelect, v.debug, v.scpArgs), logger);
  }
  if (command == "sshfs") {
    return runLauncher(
        newSshfsCommand(logger, v.sshfsIdentity, v.sshfsIPv6, v.isSelect, v.debug, v.sshfsArgs),
        logger);
  }
  if (command == "sftp") {
    return runLauncher(newSftpCommand(logger, v.sftpIdentity, v.sftpBatch, v.sftpIPv6, v.isSelect,
                                      v.debug, v.sftpArgs),
                       logger);
  }
  if (command == "rsync") {
    return runLauncher(newRsyncCommand(logger, v.rsyncExclude, v.rsyncTimeout, v.rsyncIdentity,
                                       v.rsyncIPv6, v.rsyncCompress, v.rsyncDryRun, v.rsyncDelete,
                                       v.rsyncUpdate, v.isSelect, v.debug, v.rsyncArgs),
                       logger);
  }
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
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
      return writeAll(stdout, manPage(app)) ? 0 : 1;
    case ParseEnd::Version:
      writeAll(stderr, VersionString() + "\n");
      return 0;
    case ParseEnd::Error:
      writeAll(stderr, invokedName(argc, argv) + ": error: " + outcome.message + ", try --help\n");
      return 1;
    case ParseEnd::Run:
      break;
  }

  // Nothing below runs unless the command line was accepted.
  base::Logger logger;
  auto [list, failure] = access::getClusters();
  access::clusters = std::move(list);
  if (failure) logger.Error(failure->message);
  access::centerKnops = access::genCenterKnops(access::clusters);

  return dispatch(outcome.command->name, values, logger);
}

}  // namespace vexa::cli
