#pragma once

#include <string>
#include <vector>

#include "access/records.h"
#include "base/logger.h"
#include "base/result.h"

namespace vexa::launch {

struct sshOptions {
  bool Select = false;
  bool Ipv6Only = false;
  bool X11Forward = false;
  bool Verbose = false;
  std::string IdentityFile;
  std::string Port;
  std::vector<std::string> Options;
};

struct sshCommand {
  std::string ProgName;
  std::string User;
  std::string Host;
  launch::sshOptions sshOptions;
  std::vector<std::string> Command;
  base::Logger Logger;

  // The launch sequence; returns the exit status for the process: 1 when the
  // launch failed before ssh started, else what cmdRun reports for ssh.
  int Run();
  // ssh's argument vector for the tunnel.
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
};

// Account and center from the destination (or its configuration alias); an
// error with the syntax message when either stays empty.
base::Result<sshCommand> newSSHCommand(base::Logger logger, std::string destination,
                                       std::string identity, bool isSelect, bool ipv6, bool x11,
                                       bool debug, std::vector<std::string> args);

}  // namespace vexa::launch
