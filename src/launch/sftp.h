#pragma once

#include <string>
#include <vector>

#include "access/records.h"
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

  // The launch sequence; returns 1 when the launch failed before sftp started,
  // else what cmdRun reports for it.
  int Run();
  // sftp's argument vector for the tunnel.
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
};

// Account, center and remote path from the first destination (or its
// configuration alias); an error with the syntax message when account or
// center stays empty.
base::Result<sftpCommand> newSftpCommand(base::Logger logger, std::string identity,
                                         std::string batchfile, bool ipv6, bool isSelect,
                                         bool debug, std::vector<std::string> args);

}  // namespace vexa::launch
