#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"

namespace vexa::launch {

struct rsyncOptions {
  bool Select = false;
  bool Ipv6Only = false;
  bool Dryrun = false;
  bool X11Forward = false;
  bool Verbose = false;
  std::string IdentityFile;
  std::string Port;
  std::vector<std::string> Options;
  std::vector<std::string> SshOpts;
};

struct rsyncCommand {
  std::string ProgName;
  std::string User;
  std::string Host;
  std::string RemotePath;
  launch::rsyncOptions rsyncOptions;
  bool IsUpload = false;
  bool IsDownload = false;
  std::vector<std::string> FileArgs;
  base::Logger Logger;

  int Run();
};

// Syntax errors end the process inside the constructor (status 1).
base::Result<rsyncCommand> newRsyncCommand(base::Logger logger, std::string exclude,
                                           std::int64_t timeout, std::string identity, bool ipv6,
                                           bool compress, bool dryrun, bool deleteExtraneous,
                                           bool update, bool isSelect, bool debug,
                                           std::vector<std::string> args);

}  // namespace vexa::launch
