#pragma once

#include <string>
#include <vector>

#include "access/records.h"
#include "base/result.h"
#include "launch/common_options.h"
#include "launch/launch_sequence.h"

namespace vexa::launch {

// What the ssh command line asks for.
struct SshRequest {
  CommonOptions common{};
  std::string destination{};
  bool x11 = false;
  std::vector<std::string> command{};  // run on the login node instead of a shell

  bool operator==(const SshRequest&) const = default;
};

// A login as the request and the configuration resolve it.
struct sshCommand {
  std::string User;
  std::string Host;
  CommonOptions sshOptions;  // identity after the identity-file rule
  bool X11Forward = false;
  std::vector<std::string> Command;

  // ssh's argument vector for the tunnel.
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
  // The terminal route, then ssh started once.
  LaunchPlan Plan() const;
};

// Account and center from the destination (or its configuration alias); an
// error with the syntax message when either stays empty.
base::Result<sshCommand> newSSHCommand(const SshRequest& request);

// newSSHCommand's plan.
base::Result<LaunchPlan> planLaunch(const SshRequest& request);

}  // namespace vexa::launch
