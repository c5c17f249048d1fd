#pragma once

#include <string>
#include <vector>

#include "access/records.h"
#include "base/result.h"
#include "launch/common_options.h"
#include "launch/launch_sequence.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {

// What the sshfs command line asks for.
struct SshfsRequest {
  CommonOptions common{};
  std::vector<std::string> operands{};

  bool operator==(const SshfsRequest&) const = default;
};

// A mount as the request and the configuration resolve it.
struct sshfsCommand {
  TransferOperands Operands;
  CommonOptions sshfsOptions;  // identity after the identity-file rule

  // sshfs's argument vector for the tunnel (remote directory, then mount point).
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
  // The transfer route, the refusal of an upload, then sshfs started once.
  LaunchPlan Plan() const;
};

// The sshfs syntax error, also the text of the refused upload.
extern const char* const sshfsSyntaxError;

// As newScpCommand, with sshfsSyntaxError; an upload orientation is accepted
// here and refused by the plan.
base::Result<sshfsCommand> newSshfsCommand(const SshfsRequest& request);

// newSshfsCommand's plan.
base::Result<LaunchPlan> planLaunch(const SshfsRequest& request);

}  // namespace vexa::launch
