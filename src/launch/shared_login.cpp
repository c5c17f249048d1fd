#include "launch/shared_login.h"

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/errno_text.h"
#include "base/hex.h"
#include "base/state_folder.h"
#include "base/text.h"
#include "launch/failure_log.h"
#include "launch/process_runner.h"
#include "launch/ssh_config_check.h"

namespace vexa::launch {
namespace {

constexpr std::string_view kLinePrefix = "vexa_cloud open: ";

int failed(const std::string& reason, int status = 1) {
  const std::string line = std::string(kLinePrefix) + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return status;
}

// A file name for the lock of one shared login: a hash of its socket's
// path (FNV-1a), which names it whatever the destination was called.
std::string lockName(std::string_view controlPath) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const unsigned char c : controlPath) {
    hash ^= c;
    hash *= 0x100000001b3u;
  }
  std::string name = "open-";
  for (int shift = 60; shift >= 0; shift -= 4)
    name += base::hexDigit(static_cast<unsigned>(hash >> shift));
  return name + ".lock";
}

// Whether ssh finds the shared login running (its -O check).
bool sharedLoginRuns(const std::string& ssh, const std::string& destination) {
  base::Result<CapturedRun> check = runCaptured(ssh, {ssh, "-O", "check", "--", destination});
  return check && WIFEXITED(check->waitStatus) && WEXITSTATUS(check->waitStatus) == 0;
}

bool isOff(const SshOptions& options, const std::string& keyword) {
  const auto found = options.find(keyword);
  return found == options.end() || found->second == "no" || found->second == "false" ||
         found->second == "none";
}

}  // namespace

int runOpen(const OpenRequest& request) {
  const std::string shown = "'" + base::visibleText(request.destination) + "'";
  base::Result<std::string> ssh = lookPath("ssh");
  if (!ssh) return failed(ssh.error().message);
  base::Result<SshOptions> options = sshEffectiveOptions(*ssh, "", request.destination);
  if (!options) return failed(options.error().message);
  if (isOff(*options, "controlmaster") || isOff(*options, "controlpath")) {
    return failed("ssh shares no login for " + shown +
                  " (no ControlMaster and ControlPath for it); vexa_cloud config writes them "
                  "for every center");
  }
  if (isOff(*options, "controlpersist")) {
    return failed("the shared login for " + shown +
                  " would end with its first session (ControlPersist no)");
  }
  if (sharedLoginRuns(*ssh, request.destination)) return 0;

  // Another run may be logging in to the same place right now: wait for it,
  // then look again, so that only one of us logs in.
  base::Result<base::StateFolder> folder = base::openStateFolder();
  if (!folder) return failed("cannot wait for other runs: " + folder.error().message);
  base::Result<base::UniqueFd> lock =
      base::openStateFile(*folder, lockName(options->at("controlpath")), false);
  if (!lock) return failed("cannot wait for other runs: " + lock.error().message);
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return failed("cannot wait for other runs: " + base::errnoText(errno));
    }
  }
  if (sharedLoginRuns(*ssh, request.destination)) return 0;

  // A command rather than -f -N: should a plain ssh of the user's have
  // become the shared login in the meantime, this one ends with its command
  // instead of staying behind as a login of its own.
  const ChildOutcome login = runChild(*ssh, {"-n", "--", request.destination, "true"});
  if (sharedLoginRuns(*ssh, request.destination)) return 0;
  std::string reason = "no shared login runs for " + shown;
  if (login.failure) reason += " (ssh: " + *login.failure + ")";
  reason += "; a failure of the proxy is logged in " +
            base::tildePath(folder->path + "/" + kFailureLogName);
  return failed(reason, login.status != 0 ? login.status : 1);
}

}  // namespace vexa::launch
