#pragma once

#include "launch/requests.h"

// The `config` command: the generated ssh configuration written, its Include
// line shown, and with `install` put into the user's ~/.ssh/config.
namespace vexa::bridge {

// Writes the file with the options given, and, for each one not given, the
// value the file's last run was given (unless `reset`). Returns the process
// status: 0 with the Include line on standard output and any note on
// standard error, or 1 with one line on standard error naming what failed.
int runClientSetup(const launch::ClientSetupRequest& request);

}  // namespace vexa::bridge
