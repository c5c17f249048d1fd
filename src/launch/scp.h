#pragma once

#include <string>
#include <vector>

#include "access/records.h"
#include "base/result.h"
#include "launch/common_options.h"
#include "launch/launch_sequence.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {

// What the scp command line asks for.
struct ScpRequest {
  CommonOptions common{};
  std::vector<std::string> operands{};

  bool operator==(const ScpRequest&) const = default;
};

// A copy as the request and the configuration resolve it.
struct scpCommand {
  TransferOperands Operands;
  CommonOptions scpOptions;  // identity after the identity-file rule

  // scp's argument vector for the tunnel.
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
  // The transfer route, then scp started once.
  LaunchPlan Plan() const;
};

// The scp syntax error, logged by the front end.
extern const char* const scpSyntaxError;

// Direction, account, center, remote path and key file from the operands; an
// error carrying scpSyntaxError when they do not name one remote file.
base::Result<scpCommand> newScpCommand(const ScpRequest& request);

// newScpCommand's plan.
base::Result<LaunchPlan> planLaunch(const ScpRequest& request);

}  // namespace vexa::launch
