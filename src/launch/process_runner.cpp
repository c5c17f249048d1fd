#include "launch/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

#include "base/errno_text.h"
#include "base/text.h"

extern char** environ;

namespace vexa::launch {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

// The child that ending signals are handed on to; 0 while there is none.
// pid_t and sig_atomic_t are both int here, so the handler reads it whole.
volatile sig_atomic_t forwardTarget = 0;
// The last of those signals that arrived since the current child was started.
volatile sig_atomic_t forwardedSignal = 0;

// Every signal that would end us while the tool runs, so that the tool never
// outlives the launcher that a job runner or `timeout` meant to stop.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// A terminal's interrupt and quit keys signal the whole foreground process
// group, the child included; handing such a signal on would give the tool
// two where it alone would get one.
bool cameFromTheTerminal(int signo, const siginfo_t* info) {
  return (signo == SIGINT || signo == SIGQUIT) && info != nullptr && info->si_code == SI_KERNEL;
}

extern "C" void forwardToChild(int signo, siginfo_t* info, void*) {
  const int savedErrno = errno;
  forwardedSignal = signo;
  if (forwardTarget > 0 && !cameFromTheTerminal(signo, info)) {
    ::kill(static_cast<pid_t>(forwardTarget), signo);
  }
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
      forward.sa_sigaction = forwardToChild;
      sigemptyset(&forward.sa_mask);
      forward.sa_flags = SA_RESTART | SA_SIGINFO;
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

// Marks every descriptor above standard error close-on-exec, so that the
// tool gets exactly 0, 1 and 2 whoever opened the rest (libcurl, a key-log
// file, a descriptor our own caller leaked to us). Our own use of them goes on.
void keepDescriptorsFromChildren() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Older kernels: the descriptors that are open, from the process's own list.
  if (DIR* listing = ::opendir("/proc/self/fd"); listing != nullptr) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(listing);
    return;
  }
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

std::string signalText(int signo, bool coreDumped) {
  std::string name = strsignal(signo);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "signal: " + name;
  if (coreDumped) text += " (core dumped)";
  return text;
}

ChildOutcome spawnAndWait(const std::string& path, std::vector<char*>& argv,
                          SignalForwarding& forwarding) {
  keepDescriptorsFromChildren();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    // A missing file (or interpreter) is "not found" to the shells as well.
    int status = rc == ENOENT ? kStatusNotFound : kStatusCannotStart;
    return {status, "cannot start " + path + ": " + base::errnoText(rc)};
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
      return {kStatusCannotStart, "waiting for " + path + ": " + base::errnoText(errno)};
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
