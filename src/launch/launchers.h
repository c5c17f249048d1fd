#pragma once

// The five launchers, as the front end sees them: a constructor that returns
// the record or an error, and Run, which returns the process exit status.
#include "launch/rsync.h"
#include "launch/scp.h"
#include "launch/sftp.h"
#include "launch/ssh.h"
#include "launch/sshfs.h"
