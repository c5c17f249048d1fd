#pragma once

#include "base/result.h"
#include "launch/launch_plan.h"
#include "launch/requests.h"

namespace vexa::launch {

// The scp syntax error, logged by the front end.
extern const char* const scpSyntaxError;

// The copy: direction, account, center, remote path and key file from the
// operands, the transfer route, then scp started once. An error carrying
// scpSyntaxError when the operands do not name one remote file.
base::Result<LaunchPlan> newScpCommand(const ScpRequest& request);

}  // namespace vexa::launch
