#pragma once

// The five launchers, as the front end sees them: planLaunch turns each
// tool's request into its launch plan, or the error that there is none, and
// runPlan carries a plan out.
#include "launch/rsync.h"
#include "launch/scp.h"
#include "launch/sftp.h"
#include "launch/ssh.h"
#include "launch/sshfs.h"
