#pragma once

#include "base/result.h"
#include "launch/launch_plan.h"
#include "launch/requests.h"
#include "launch/rsync.h"
#include "launch/scp.h"
#include "launch/sftp.h"
#include "launch/ssh.h"
#include "launch/sshfs.h"

// The five launchers, as the front end sees them: each request to its plan,
// or to the error that there is none, through its launcher's constructor.
namespace vexa::launch {

inline base::Result<LaunchPlan> planLaunch(const SshRequest& request) {
  return newSSHCommand(request);
}
inline base::Result<LaunchPlan> planLaunch(const ScpRequest& request) {
  return newScpCommand(request);
}
inline base::Result<LaunchPlan> planLaunch(const SftpRequest& request) {
  return newSftpCommand(request);
}
inline base::Result<LaunchPlan> planLaunch(const SshfsRequest& request) {
  return newSshfsCommand(request);
}
inline base::Result<LaunchPlan> planLaunch(const RsyncRequest& request) {
  return newRsyncCommand(request);
}

}  // namespace vexa::launch
