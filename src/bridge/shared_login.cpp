#include "bridge/shared_login.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/hex.h"
#include "base/platform.h"
#include "base/state_folder.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "bridge/failure_log.h"
#include "bridge/proxy.h"
#include "bridge/ssh_config_check.h"
#include "launch/process_runner.h"

namespace vexa::bridge {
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

// Waits until no other run holds the lock of the shared login at
// `controlPath`, then holds it for as long as the returned descriptor lives.
base::Result<base::UniqueFd> holdLoginLock(const base::StateFolder& folder,
                                           const std::string& controlPath) {
  base::Result<base::UniqueFd> lock = base::openStateFile(folder, lockName(controlPath), false);
  if (!lock) return lock;
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::fail(base::errnoText(errno));
  }
  return lock;
}

// Whether ssh finds the shared login running (its -O check).
bool sharedLoginRuns(const std::string& ssh, const std::string& destination) {
  base::Result<launch::CapturedRun> check =
      launch::runCaptured(ssh, {ssh, "-O", "check", "--", destination});
  return check && WIFEXITED(check->waitStatus) && WEXITSTATUS(check->waitStatus) == 0;
}

// Whether a shared login listens at `socket`: ssh's own test (-O check)
// would read the configuration, and so run us, again.
bool socketAnswers(const std::string& socket) {
  sockaddr_un address{};
  if (socket.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  socket.copy(address.sun_path, socket.size());
  base::UniqueFd probe(base::socketNotInherited(AF_UNIX, SOCK_STREAM, 0));
  if (!probe) return false;
  int rc = 0;
  do {
    rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// `words` run with nothing of ours: no terminal on its standard descriptors
// (ssh still asks for a passphrase on /dev/tty), waited for.
void runUnattended(const std::string& path, std::vector<std::string> words) {
  const base::Result<pid_t> pid = launch::startUnattended(path, std::move(words), -1, -1);
  if (!pid) return;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool isSet(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

// ssh is reading its configuration for a connection to a transfer alias and
// waits for us: start the shared login at `socket` unless one answers, and
// never stand in ssh's way.
int openAhead(const launch::OpenRequest& request) {
  const std::string& socket = request.ahead;
  if (isSet(kNoAheadVariable) || socketAnswers(socket)) return 0;
  // A folder that lives with the user's sessions may be gone: the
  // connection then goes unshared, and a login here would be one more.
  struct stat folder {};
  const std::size_t slash = socket.rfind('/');
  if (slash == std::string::npos ||
      ::stat(socket.substr(0, std::max<std::size_t>(slash, 1)).c_str(), &folder) != 0 ||
      !S_ISDIR(folder.st_mode)) {
    return 0;
  }
  base::Result<base::StateFolder> state = base::openStateFolder();
  if (!state) return 0;
  const base::Result<base::UniqueFd> lock = holdLoginLock(*state, socket);
  if (!lock || socketAnswers(socket)) return 0;
  base::Result<std::string> ssh = launch::lookPath("ssh");
  if (!ssh) return 0;
  // The login's own ssh reads the configuration too; and its proxy's
  // failure line would be followed by the connection's own.
  ::setenv(kNoAheadVariable, "1", 1);
  ::setenv(kQuietVariable, "1", 1);
  runUnattended(*ssh, {*ssh, "-n", "--", request.destination, "true"});
  return 0;
}

bool isOff(const SshOptions& options, const std::string& keyword) {
  const auto found = options.find(keyword);
  return found == options.end() || found->second == "no" || found->second == "false" ||
         found->second == "none";
}

}  // namespace

int runOpen(const launch::OpenRequest& request) {
  if (!request.ahead.empty()) return openAhead(request);
  ::setenv(kNoAheadVariable, "1", 1);
  const std::string shown = "'" + base::visibleText(request.destination) + "'";
  base::Result<std::string> ssh = launch::lookPath("ssh");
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
  const base::Result<base::UniqueFd> lock = holdLoginLock(*folder, options->at("controlpath"));
  if (!lock) return failed("cannot wait for other runs: " + lock.error().message);
  if (sharedLoginRuns(*ssh, request.destination)) return 0;

  // A command rather than -f -N: should a plain ssh of the user's have
  // become the shared login in the meantime, this one ends with its command
  // instead of staying behind as a login of its own.
  const launch::ChildOutcome login =
      launch::runChild(*ssh, {"-n", "--", request.destination, "true"});
  if (sharedLoginRuns(*ssh, request.destination)) return 0;
  std::string reason = "no shared login runs for " + shown;
  if (login.failure) reason += " (ssh: " + *login.failure + ")";
  reason += "; a failure of the proxy is logged in " +
            base::tildePath(folder->path + "/" + kFailureLogName);
  return failed(reason, login.status != 0 ? login.status : 1);
}

}  // namespace vexa::bridge
