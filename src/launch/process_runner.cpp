#include "launch/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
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
#include <expected>
#include <iostream>
#include <iterator>
#include <utility>

#include "base/errno_text.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace vexa::launch {

void (*childMadeHook)(pid_t child) = nullptr;

namespace {

// What is far beyond any answer of the programs asked this way.
constexpr std::size_t kMaxCapturedBytes = 1024 * 1024;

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
// Those that arrived before the child existed, by number, for the child to
// get once it does.
volatile sig_atomic_t keptForChild[NSIG] = {};

// The signals that end a process unless it handles them, and that reach us
// only from outside while we wait, so that the tool never outlives the
// launcher that a job runner or `timeout` meant to stop. Left out are the
// ones the system raises for our own faults (SEGV, BUS, FPE, ILL, TRAP, SYS,
// ABRT): a handler that returns from a real fault runs the faulting
// instruction again. Sent by someone else, they end us like KILL does, and
// the tool learns of that as it learns of KILL (base::endWithParent). The
// real-time signals are added where the system has them.
constexpr int kEndingSignals[] = {
    SIGTERM,   SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,   SIGUSR2,
    SIGALRM,   SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGPOLL ends a process where the system has it (on Linux it is SIGIO);
// elsewhere SIGIO is ignored unless handled. The others are Linux's.
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The real-time signals, which all end a process unless handled; none
// where the system has none.
int firstRealTimeSignal() {
#ifdef SIGRTMIN
  return SIGRTMIN;
#else
  return 1;
#endif
}
int lastRealTimeSignal() {
#ifdef SIGRTMAX
  return SIGRTMAX;
#else
  return 0;
#endif
}

// What the tool is sent when the launcher ends while it runs, however the
// launcher ended (KILL included). TERM is the request to end that job runners
// send and that the tools clean up after: ssh closes its session, rsync
// removes its partial file, sshfs unmounts. HUP would do the same but for a
// tool started under nohup, which inherits HUP ignored: just where a
// launcher is more likely to be ended by a job runner's KILL than by a
// terminal.
constexpr int kParentDeathSignal = SIGTERM;

// Whether a process sent the signal (kill, sigqueue, raise), rather than the
// system on its own account, as for the interrupt and quit keys of a
// terminal. POSIX has the system record the sender of a signal a process
// sends (si_pid) with SI_USER or SI_QUEUE as its code; one the system raises
// for a terminal names no sender: Linux gives it SI_KERNEL and a zero
// si_pid, BSD systems (macOS among them) leave both zero. So a signal counts
// as sent by a process only when it both names a sender and has a code
// that a sender's signal has; a kill whose sender the system does not name
// (from outside our process-ID namespace, say) counts as the system's.
bool sentByAProcess(const siginfo_t* info) {
  if (info == nullptr || info->si_pid <= 0) return false;
  // 0 is SI_USER on Linux, and no code at all on systems that give none.
  const int code = info->si_code;
#ifdef SI_TKILL
  if (code == SI_TKILL) return true;
#endif
  return code == 0 || code == SI_USER || code == SI_QUEUE;
}

// A terminal's interrupt and quit keys signal the whole foreground process
// group, the child included; handing such a signal on would give the tool
// two where it alone would get one. Where the system does not say who sent
// an interrupt, it is taken for the terminal's: a second one can cut short
// the tool's own winding down (rsync or sftp ending at once), while one a
// job runner sends and the tool misses is followed by TERM or KILL, which do
// reach it.
bool reachedTheWholeGroup(int signo, const siginfo_t* info) {
  return (signo == SIGINT || signo == SIGQUIT) && !sentByAProcess(info);
}

// A write of our own to a closed pipe, on Linux a SIGPIPE "sent" by us; its
// EPIPE tells the writer all there is to tell, and the tool has nothing to
// do with it. SIGPIPE from anyone else would end us and is handed on.
bool ourOwnBrokenPipe(int signo, const siginfo_t* info) {
  return signo == SIGPIPE && (!sentByAProcess(info) || info->si_pid == ::getpid());
}

extern "C" void forwardToChild(int signo, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (!ourOwnBrokenPipe(signo, info)) {
    forwardedSignal = signo;
    const pid_t child = static_cast<pid_t>(forwardTarget);
    if (child <= 0) {
      // No child yet: all signals are held back from just before it is
      // made until it is the target, so this one came before it existed.
      keptForChild[signo] = 1;
    } else if (!reachedTheWholeGroup(signo, info)) {
      ::kill(child, signo);
    }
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
    for (int signo = 1; signo < NSIG; ++signo)
      keptForChild[signo] = 0;
    for (const int signo : kEndingSignals)
      install(signo);
    for (int signo = firstRealTimeSignal(); signo <= lastRealTimeSignal(); ++signo)
      install(signo);
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;
  ~SignalForwarding() {
    forwardTarget = 0;
    for (int signo = 1; signo < NSIG; ++signo) {
      if (installed_[signo]) ::sigaction(signo, &previous_[signo], nullptr);
    }
  }

  // From here on signals go to `child`; those that came before it existed
  // are handed on now. Called with every signal held back, between making
  // the child and letting signals through again: one that comes in between
  // is then taken as having come while the child was there.
  void target(pid_t child) {
    forwardTarget = child;
    for (int signo = 1; signo < NSIG; ++signo) {
      if (keptForChild[signo] == 0) continue;
      keptForChild[signo] = 0;
      ::kill(child, signo);
    }
  }
  // Stops handing on; called before the child is reaped, so its process id
  // cannot belong to anyone else yet.
  void release() { forwardTarget = 0; }

 private:
  void install(int signo) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) return;
    struct sigaction forward {};
    forward.sa_sigaction = forwardToChild;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART | SA_SIGINFO;
    installed_[signo] = ::sigaction(signo, &forward, &previous_[signo]) == 0;
  }

  struct sigaction previous_[NSIG] = {};
  bool installed_[NSIG] = {};
};

std::string signalText(int signo, bool coreDumped) {
  std::string name = strsignal(signo);
  // "Hangup" reads "hangup" mid-line, while "CPU time ..." and "I/O ..."
  // keep their capitals.
  if (name.size() > 1 && std::islower(static_cast<unsigned char>(name[1])) != 0)
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "signal: " + name;
  if (coreDumped) text += " (core dumped)";
  return text;
}

// The child's side of the start, between fork and exec: only
// async-signal-safe calls. Our handlers mean nothing to the tool (exec drops
// them anyway, but a signal could find them before it), and the signals
// held back for the start are let through again, as the tool is to get them.
[[noreturn]] void becomeTool(const char* path, char* const argv[], const sigset_t& mask,
                             pid_t parent, int reportFd) {
  for (int signo = 1; signo < NSIG; ++signo) {
    struct sigaction current {};
    if (::sigaction(signo, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 &&
        (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN))
      continue;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(signo, &byDefault, nullptr);
  }
  base::endWithParent(kParentDeathSignal, parent);
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::execve(path, argv, environ);
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(reportFd, &error, sizeof error);
  ::_exit(kStatusCannotStart);
}

// Starts the child. Every signal is held back from just before the child is
// made until it is the forwarding target, so each one is either handed on
// from before it existed or taken as having come while it was there.
// Returns its process id, or the errno value that kept it from starting.
std::expected<pid_t, int> startChild(const std::string& path, std::vector<char*>& argv,
                                     SignalForwarding& forwarding) {
  // The child reports a failed exec on this pipe; a successful one closes it.
  int report[2];
  if (::pipe(report) != 0) return std::unexpected(errno);
  const base::UniqueFd reportRead(report[0]);
  base::UniqueFd reportWrite(report[1]);
  ::fcntl(report[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
  base::markDescriptorsNotInherited();

  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeTool(path.c_str(), argv.data(), previous, parent, reportWrite.get());
  const int forkError = errno;
  if (pid > 0) {
    if (childMadeHook != nullptr) childMadeHook(pid);
    forwarding.target(pid);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(forkError);
  reportWrite = base::UniqueFd();

  int execError = 0;
  ssize_t got = 0;
  while ((got = ::read(reportRead.get(), &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof execError)) return pid;
  // The child never became the tool; it has ended or is about to.
  forwarding.release();
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(execError);
}

ChildOutcome spawnAndWait(const std::string& path, std::vector<char*>& argv,
                          SignalForwarding& forwarding) {
  const std::expected<pid_t, int> started = startChild(path, argv, forwarding);
  if (!started) {
    // A missing file (or interpreter) is "not found" to the shells as well.
    int status = started.error() == ENOENT ? kStatusNotFound : kStatusCannotStart;
    return {status, "cannot start " + path + ": " + base::errnoText(started.error())};
  }
  const pid_t pid = *started;

  // Wait for the end without reaping, so the child's id stays its own while
  // a signal may still be handed on to it. A stop (Ctrl-Z, SIGTTIN, kill
  // -STOP) and a continue are no end: the tool is still there to be handed
  // signals. They are asked for on every system, since macOS reports a stop
  // to a wait for WEXITED alone, and each is taken off the child (a wait
  // without WNOWAIT, which would report it again at once) before waiting
  // on. Whether a stopped tool goes on is its user's business, not ours.
  while (true) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOWAIT) !=
        0) {
      if (errno == EINTR) continue;
      break;
    }
    if (info.si_code != CLD_STOPPED && info.si_code != CLD_CONTINUED && info.si_code != CLD_TRAPPED)
      break;
    siginfo_t taken{};
    while (waitid(P_PID, static_cast<id_t>(pid), &taken, WSTOPPED | WCONTINUED | WNOHANG) != 0 &&
           errno == EINTR) {
    }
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

base::Result<pid_t> startUnattended(const std::string& path, std::vector<std::string> words,
                                    int out, int err) {
  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::fail("cannot start " + path + ": " + base::errnoText(rc));
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int targets[2][2] = {{out, 1}, {err, 2}};
  for (const auto& [from, to] : targets) {
    if (from < 0) {
      posix_spawn_file_actions_addopen(&actions, to, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, from, to);
    }
  }
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail("cannot start " + path + ": " + base::errnoText(rc));
  return pid;
}

base::Result<CapturedRun> runCaptured(const std::string& path, std::vector<std::string> words) {
  int outPipe[2];
  int errPipe[2];
  if (base::pipeNotInherited(outPipe, false) != 0)
    return base::fail("pipe: " + base::errnoText(errno));
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (base::pipeNotInherited(errPipe, false) != 0)
    return base::fail("pipe: " + base::errnoText(errno));
  base::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  base::Result<pid_t> started =
      startUnattended(path, std::move(words), outWrite.get(), errWrite.get());
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;
  outWrite = base::UniqueFd();
  errWrite = base::UniqueFd();

  CapturedRun captured;
  pollfd streams[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* into[2] = {&captured.out, &captured.err};
  bool tooLong = false;
  while (!tooLong && (streams[0].fd >= 0 || streams[1].fd >= 0)) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && !tooLong; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].fd = -1;
        continue;
      }
      into[i]->append(buffer, static_cast<std::size_t>(n));
      tooLong = into[i]->size() > kMaxCapturedBytes;
    }
  }
  // Whatever it still writes goes nowhere.
  outRead = base::UniqueFd();
  errRead = base::UniqueFd();
  // A stream left unread fills its pipe and blocks the child, which then
  // never closes the other one: waiting for it would be waiting for ever.
  if (tooLong) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &captured.waitStatus, 0) < 0) {
    if (errno != EINTR) return base::fail("waiting for " + path + ": " + base::errnoText(errno));
  }
  if (tooLong)
    return base::fail(path + " wrote more than " + std::to_string(kMaxCapturedBytes) + " bytes");
  return captured;
}

int logNotFound(const base::Logger& logger, const std::string& name, const base::Error& lookup) {
  logger.Msg(lookup.message);
  logger.Msg("cannot start " + base::quote(name) + ": no program path");
  return kStatusNotFound;
}

int cmdRun(const base::Logger& logger, const std::string& name,
           const std::vector<std::string>& args) {
  base::Result<std::string> path = lookPath(name);
  if (!path) return logNotFound(logger, name, path.error());
  ChildOutcome outcome = runChild(*path, args);
  if (outcome.failure) logger.Msg(*outcome.failure);
  return outcome.status;
}

}  // namespace vexa::launch
