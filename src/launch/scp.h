#pragma once

#include <string>
#include <vector>

#include "access/records.h"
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

  // The launch sequence; returns 1 when the launch failed before scp started,
  // else what cmdRun reports for it.
  int Run();
  // scp's argument vector for the tunnel.
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
};

// The scp syntax error, logged by the front end.
extern const char* const scpSyntaxError;

// Direction, account, center, remote path and key file from the operands; an
// error carrying scpSyntaxError when they do not name one remote file.
base::Result<scpCommand> newScpCommand(base::Logger logger, std::string identity, bool ipv6,
                                       bool isSelect, bool debug, std::vector<std::string> args);

}  // namespace vexa::launch
