#pragma once

#include "base/result.h"
#include "launch/launch_plan.h"
#include "launch/requests.h"

namespace vexa::launch {

// The sftp session: account, center and remote path from the first
// destination (or its configuration alias), the terminal route, then sftp
// started once. An error with the syntax message when account or center
// stays empty.
base::Result<LaunchPlan> newSftpCommand(const SftpRequest& request);

}  // namespace vexa::launch
