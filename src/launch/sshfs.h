#pragma once

#include "base/result.h"
#include "launch/launch_plan.h"
#include "launch/requests.h"

namespace vexa::launch {

// The sshfs syntax error, also the text of the refused upload.
extern const char* const sshfsSyntaxError;

// The mount: as newScpCommand, with sshfsSyntaxError. Operands in the upload
// direction make a plan all the same, whose start is refused with that text
// once the tunnel is known: only a remote directory can be mounted.
base::Result<LaunchPlan> newSshfsCommand(const SshfsRequest& request);

}  // namespace vexa::launch
