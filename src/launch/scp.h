#pragma once

#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"

namespace vexa::launch {

struct scpOptions {
  bool Select = false;
  bool Ipv6Only = false;
  bool X11Forward = false;
  bool Verbose = false;
  std::string IdentityFile;
  std::string Port;
  std::vector<std::string> Options;
};

struct scpCommand {
  std::string ProgName;
  std::string User;
  std::string Host;
  std::string RemotePath;
  launch::scpOptions scpOptions;
  bool IsUpload = false;
  bool IsDownload = false;
  std::vector<std::string> FileArgs;
  base::Logger Logger;

  int Run();
};

base::Result<scpCommand> newScpCommand(base::Logger logger, std::string identity, bool ipv6,
                                       bool isSelect, bool debug, std::vector<std::string> args);

}  // namespace vexa::launch
