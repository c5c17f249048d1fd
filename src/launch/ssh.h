#pragma once

#include "base/result.h"
#include "launch/launch_plan.h"
#include "launch/requests.h"

namespace vexa::launch {

// The login: account and center from the destination (or its configuration
// alias), the terminal route, then ssh started once. An error with the
// syntax message when account or center stays empty.
base::Result<LaunchPlan> newSSHCommand(const SshRequest& request);

}  // namespace vexa::launch
