#include "launch/process_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "base/text.h"

extern char** environ;

namespace vexa::launch {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

// The child that SIGTERM and SIGHUP are handed on to; 0 while there is none.
// pid_t and sig_atomic_t are both int here, so the handler reads it whole.
volatile sig_atomic_t forwardTarget = 0;
// The last of those signals that arrived since the current child was started.
volatile sig_atomic_t forwardedSignal = 0;

constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP};

extern "C" void forwardToChild(int signo) {
  const int savedErrno = errno;
  forwardedSignal = signo;
  if (forwardTarget > 0) ::kill(static_cast<pid_t>(forwardTarget), signo);
  errno = savedErrno;
}

// Installs the forwarding handlers for as long as it lives and puts the
// previous dispositions back afterwards. A signal that is ignored stays
// ignored, for us and (through exec) for the child, as under nohup.
class SignalForwarding {
 public:
  SignalForwarding() {
    forwardTarget = 0;
    forwardedSignal = 0;
    for (std::size_t i = 0; i < std::size(kForwardedSignals); ++i) {
      struct sigaction current {};
      if (::sigaction(kForwardedSignals[i], nullptr, &current) != 0) continue;
      if (current.sa_handler == SIG_IGN) continue;
      struct sigaction forward {};
      forward.sa_handler = forwardToChild;
      sigemptyset(&forward.sa_mask);
      forward.sa_flags = SA_RESTART;
      installed_[i] = ::sigaction(kForwardedSignals[i], &forward, &previous_[i]) == 0;
    }
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;
  ~SignalForwarding() {
    forwardTarget = 0;
    for (std::size_t i = 0; i < std::size(kForwardedSignals); ++i) {
      if (installed_[i]) ::sigaction(kForwardedSignals[i], &previous_[i], nullptr);
    }
  }

  // From here on signals go to `child`; one that came while it was being
  // started is handed on now.
  void target(pid_t child) {
    forwardTarget = child;
    if (const int early = forwardedSignal; early != 0) ::kill(child, early);
  }
  // Stops handing on; called before the child is reaped, so its process id
  // cannot belong to anyone else yet.
  void release() { forwardTarget = 0; }

 private:
  struct sigaction previous_[std::size(kForwardedSignals)]{};
  bool installed_[std::size(kForwardedSignals)] = {};
};

std::string signalText(int signo, bool coreDumped) {
  std::string name = strsignal(signo);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "signal: " + name;
  if (coreDumped) text += " (core dumped)";
  return text;
}

ChildOutcome spawnAndWait(const std::string& path, std::vector<char*>& argv,
                          SignalForwarding& forwarding) {
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    // A missing file (or interpreter) is "not found" to the shells as well.
    int status = rc == ENOENT ? kStatusNotFound : kStatusCannotStart;
    return {status, "cannot start " + path + ": " + std::strerror(rc)};
  }
  forwarding.target(pid);

  // Wait for the end without reaping, so the child's id stays its own while
  // a signal may still be handed on to it.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  forwarding.release();

  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) {
      return {kStatusCannotStart, "waiting for " + path + ": " + std::strerror(errno)};
    }
  }
  if (WIFSIGNALED(waitStatus)) {
    int signo = WTERMSIG(waitStatus);
    return {128 + signo, signalText(signo, WCOREDUMP(waitStatus))};
  }
  int code = WEXITSTATUS(waitStatus);
  if (code != 0) return {code, "exit status " + std::to_string(code)};
  return {0, std::nullopt};
}

}  // namespace

base::Result<std::string> lookPath(std::string_view name, std::string_view searchPath) {
  std::string wanted(name);
  if (base::contains(name, '/')) {
    if (isExecutableFile(wanted)) return wanted;
    return base::fail(base::quote(name) + ": no executable file at that path");
  }
  if (!name.empty()) {
    for (const std::string& dir : base::split(searchPath, ':')) {
      // An empty entry means the current directory, as in the shell.
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + wanted;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return base::fail(base::quote(name) + ": executable file not found in $PATH");
}

base::Result<std::string> lookPath(std::string_view name) {
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) return base::fail(base::quote(name) + ": no PATH to search");
  return lookPath(name, searchPath);
}

ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  // The child writes straight to the terminal; whatever we printed must be
  // out before it starts.
  std::cout.flush();
  std::fflush(stdout);

  ChildOutcome outcome;
  {
    SignalForwarding forwarding;
    outcome = spawnAndWait(path, argv, forwarding);
  }
  // Read once our own dispositions are back: a signal after this point takes
  // its ordinary course with us, since no child is left to hand it to.
  outcome.stopSignal = forwardedSignal;
  return outcome;
}

int cmdRun(const base::Logger& logger, const std::string& name,
           const std::vector<std::string>& args) {
  base::Result<std::string> path = lookPath(name);
  if (!path) {
    logger.Msg(path.error().message);
    logger.Msg("cannot start " + base::quote(name) + ": no program path");
    return kStatusNotFound;
  }
  ChildOutcome outcome = runChild(*path, args);
  if (outcome.failure) logger.Msg(*outcome.failure);
  return outcome.status;
}

}  // namespace vexa::launch
