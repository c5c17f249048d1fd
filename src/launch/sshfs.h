#pragma once

#include <string>
#include <vector>

#include "access/records.h"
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

  // The launch sequence; returns 1 when the launch failed before sshfs started,
  // else what cmdRun reports for it.
  int Run();
  // sshfs's argument vector for the tunnel (remote directory, then mount point).
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
};

// The sshfs syntax error, also the text of the refused upload.
extern const char* const sshfsSyntaxError;

// As newScpCommand, with sshfsSyntaxError; an upload orientation is accepted
// here and refused by Run.
base::Result<sshfsCommand> newSshfsCommand(base::Logger logger, std::string identity, bool ipv6,
                                           bool isSelect, bool debug,
                                           std::vector<std::string> args);

}  // namespace vexa::launch
