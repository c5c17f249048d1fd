#pragma once

#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"

namespace vexa::launch {

struct sftpOptions {
  bool Select = false;
  bool Ipv6Only = false;
  bool Verbose = false;
  std::string BatchFile;
  std::string IdentityFile;
  std::string Port;
  std::vector<std::string> Options;
};

struct sftpCommand {
  std::string ProgName;
  std::string User;
  std::string Host;
  launch::sftpOptions sftpOptions;
  std::string RemotePath;
  base::Logger Logger;

  int Run();
};

base::Result<sftpCommand> newSftpCommand(base::Logger logger, std::string identity,
                                         std::string batchfile, bool ipv6, bool isSelect,
                                         bool debug, std::vector<std::string> args);

}  // namespace vexa::launch
