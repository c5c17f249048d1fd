#pragma once

#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"

namespace vexa::launch {

struct sshfsOptions {
  bool Select = false;
  bool Ipv6Only = false;
  bool X11Forward = false;
  bool Verbose = false;
  std::string IdentityFile;
  std::string Port;
  std::vector<std::string> Options;
};

struct sshfsCommand {
  std::string ProgName;
  std::string User;
  std::string Host;
  std::string RemotePath;
  launch::sshfsOptions sshfsOptions;
  bool IsUpload = false;
  bool IsDownload = false;
  std::vector<std::string> FileArgs;
  base::Logger Logger;

  int Run();
};

base::Result<sshfsCommand> newSshfsCommand(base::Logger logger, std::string identity, bool ipv6,
                                       bool isSelect, bool debug, std::vector<std::string> args);

}  // namespace vexa::launch
