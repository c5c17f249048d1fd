#pragma once

#include <string>
#include <vector>

#include "access/records.h"
#include "base/result.h"
#include "launch/common_options.h"
#include "launch/launch_sequence.h"

namespace vexa::launch {

// What the sftp command line asks for.
struct SftpRequest {
  CommonOptions common{};
  std::string batchFile{};
  std::vector<std::string> destinations{};  // the first one counts

  bool operator==(const SftpRequest&) const = default;
};

// An sftp session as the request and the configuration resolve it.
struct sftpCommand {
  std::string User;
  std::string Host;
  std::string RemotePath;
  CommonOptions sftpOptions;  // identity after the identity-file rule
  std::string BatchFile;

  // sftp's argument vector for the tunnel.
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
  // The terminal route, then sftp started once.
  LaunchPlan Plan() const;
};

// Account, center and remote path from the first destination (or its
// configuration alias); an error with the syntax message when account or
// center stays empty.
base::Result<sftpCommand> newSftpCommand(const SftpRequest& request);

// newSftpCommand's plan.
base::Result<LaunchPlan> planLaunch(const SftpRequest& request);

}  // namespace vexa::launch
