#include "bridge/proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/errno_text.h"
#include "base/logger.h"
#include "base/platform.h"
#include "base/state_folder.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "bridge/byte_relay.h"
#include "bridge/failure_log.h"
#include "bridge/failure_words.h"
#include "bridge/fd_pass.h"
#include "launch/destinations.h"
#include "launch/launch_sequence.h"
#include "launch/tunnel_socket.h"

namespace vexa::bridge {
namespace {

constexpr std::string_view kLinePrefix = "vexa_cloud proxy: ";

// The ssh that started us, as it was at our start, and what it asked for.
struct Caller {
  pid_t pid = ::getppid();
  bool quiet = false;   // no failure line on its terminal
  FailureRecord asked;  // center, account and route, for the failure log
};

// Whether our standard error is /dev/null opened for reading and writing, as
// OpenSSH's stdfd_devnull opens it.
bool standardErrorIsSshsNull() {
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  struct stat ours {
  }, null{};
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR && ::fstat(STDERR_FILENO, &ours) == 0 &&
         ::stat("/dev/null", &null) == 0 && S_ISCHR(ours.st_mode) && ours.st_rdev == null.st_rdev;
}

// The terminal that the failure line goes to as well, or none.
//
// ssh (OpenSSH 9.2 checked) hands its ProxyCommand its own standard error,
// except for a login that may outlive the command (ControlPersist) without
// -v: there it points ours at /dev/null, opened for reading and writing
// (stdfd_devnull), and would leave the user at its terminal without the
// reason. A /dev/null that the user chose looks otherwise: opened for
// writing only (a shell's 2>/dev/null before us), or ssh's own standard error
// is /dev/null as well (2>/dev/null before ssh; a closed one, which ssh
// reopens on /dev/null itself). A standard error closed at our own start was
// reopened write-only on /dev/null, so it counts as sent there on purpose.
// The line therefore goes to a terminal only when our standard error is
// ssh's /dev/null, the ssh that started us is still our parent (a shared
// login outlives it, and whatever runs on that terminal later is none of
// ours), and ssh's own standard error is a terminal: that one, where ssh
// shows its own messages. Never with -q or VEXA_CLOUD_PROXY_QUIET, nor
// where /proc does not show ssh's descriptor.
base::UniqueFd sshsTerminal(const Caller& caller) {
  if (caller.quiet || !standardErrorIsSshsNull() || ::getppid() != caller.pid) return {};
  const std::string path = "/proc/" + std::to_string(caller.pid) + "/fd/2";
  struct stat shown {};
  if (::stat(path.c_str(), &shown) != 0 || !S_ISCHR(shown.st_mode)) return {};
  base::UniqueFd terminal(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!terminal || !::isatty(terminal.get())) return {};
  return terminal;
}

// The one line ssh shows of us when we fail, so its own message that follows
// has its cause; and the same in the failure log, for the many who never see
// the line (no terminal), with the launch's own text where it says more.
// The line is written whatever became of the log.
void reportFailure(const Caller& caller, std::string_view reason, std::string_view detail = {}) {
  FailureRecord record = caller.asked;
  record.reason = reason;
  if (detail != reason) record.detail = detail;
  const base::Result<std::string> logged = logFailure(record);
  std::string line(kLinePrefix);
  line += reason;
  line += logged ? " (logged in " + base::tildePath(*logged) + ")"
                 : " (not logged: " + logged.error().message + ")";
  line += '\n';
  // Nothing else to do when even standard error is gone.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  if (base::UniqueFd terminal = sshsTerminal(caller))
    written = ::write(terminal.get(), line.data(), line.size());
}

// Whether the ssh that started us is still there to take the connection. An
// ssh that ended without taking us along (killed, say) has hung up its ends
// of our standard input and output and left us another parent; nothing more
// may then be spent on a connection that nobody takes.
base::Status sshIsThere(const Caller& caller) {
  if (::getppid() != caller.pid) return base::fail("ssh has gone: the proxy's parent has ended");
  pollfd ends[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}};
  int ready = 0;
  do {
    ready = ::poll(ends, 2, 0);
  } while (ready < 0 && errno == EINTR);
  if ((ends[0].revents & (POLLHUP | POLLERR)) != 0)
    return base::fail("ssh has gone: it hung up the proxy's standard input");
  if ((ends[1].revents & (POLLHUP | POLLERR)) != 0)
    return base::fail("ssh has gone: it hung up the proxy's standard output");
  return {};
}

// ProxyUseFDPass gives us one end of a Unix socket as standard output; on
// anything else the passing would fail only after the ticket is spent.
base::Status standardOutputTakesADescriptor() {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(STDOUT_FILENO, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.ss_family == AF_UNIX) {
    return {};
  }
  return base::fail(
      "--fd-pass needs the Unix socket of ssh's ProxyUseFDPass on standard output, and standard "
      "output is no Unix socket");
}

// Standard output belongs to ssh's protocol from the start, so what the
// launch shows (the center table, the relay list) is written straight to a
// descriptor of its own, unbuffered, as the dialogue expects.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    // Fewer than `size` tells the stream it failed; how many fewer does not matter.
    return base::writeAll(fd_, {data, static_cast<std::size_t>(size)}) == 0 ? size : 0;
  }

 private:
  int fd_;
};

// The write end of the pipe the relay watches for SIGHUP and SIGTERM.
int stopPipeWriteEnd = -1;

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(stopPipeWriteEnd, &byte, 1);
  errno = saved;
}

// A pipe that becomes readable when ssh, or the terminal, asks us to stop.
base::Result<base::UniqueFd> stopOnSignals(base::UniqueFd& writeEnd) {
  int fds[2];
  if (base::pipeNotInherited(fds, true) != 0) {
    return base::fail("cannot make the signal pipe: " + base::errnoText(errno));
  }
  base::UniqueFd readEnd(fds[0]);
  writeEnd = base::UniqueFd(fds[1]);
  stopPipeWriteEnd = writeEnd.get();
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGHUP, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return readEnd;
}

// Connects to the tunnel and carries the bytes, or passes the socket on.
int connectAndRelay(const access::VPN& tunnel, const launch::ProxyRequest& request,
                    const Caller& caller, const base::Logger& logger) {
  if (base::Status there = sshIsThere(caller); !there) {
    reportFailure(caller, there.error().message);
    return launch::kStatusLaunchFailed;
  }
  base::Result<base::UniqueFd> connection =
      launch::connectToTunnel(tunnel.IP, tunnel.Port, launch::kTunnelConnectTimeout);
  if (!connection) {
    reportFailure(caller, unansweredTunnelInWords(connection.error()));
    return launch::kStatusLaunchFailed;
  }
  if (request.fdPass) {
    base::Status passed = sendDescriptor(STDOUT_FILENO, connection->get());
    if (!passed) {
      reportFailure(caller, passed.error().message);
      return launch::kStatusLaunchFailed;
    }
    return 0;
  }
  base::UniqueFd stopWriteEnd;
  base::Result<base::UniqueFd> stop = stopOnSignals(stopWriteEnd);
  if (!stop) {
    reportFailure(caller, stop.error().message);
    return launch::kStatusLaunchFailed;
  }
  if (request.common.debug) logger.Msg("relaying the connection to " + tunnel.IP);
  base::Result<RelayOutcome> outcome =
      relayBytes({STDIN_FILENO, STDOUT_FILENO, connection->get(), stop->get()});
  if (!outcome) {
    reportFailure(caller, outcome.error().message);
    return launch::kStatusLaunchFailed;
  }
  if (outcome->end == RelayEnd::ConnectionDropped) {
    reportFailure(caller, "the connection to the tunnel dropped: " + outcome->detail);
    return launch::kStatusLaunchFailed;
  }
  return 0;
}

}  // namespace

int runProxy(const launch::ProxyRequest& request) {
  // A gone ssh must come back from a write as EPIPE, an outcome of the relay.
  ::signal(SIGPIPE, SIG_IGN);
  Caller caller;
  const char* quiet = std::getenv(kQuietVariable);
  caller.quiet = request.quiet || (quiet != nullptr && *quiet != '\0');
  caller.asked.center = request.destination;
  caller.asked.route = request.transfer ? "transfer" : "login";

  // Before anything is asked of the access service: what is spent for a
  // connection must be one that ssh can still take.
  if (request.fdPass) {
    if (base::Status usable = standardOutputTakesADescriptor(); !usable) {
      reportFailure(caller, usable.error().message);
      return launch::kStatusLaunchFailed;
    }
  }
  if (base::Status there = sshIsThere(caller); !there) {
    reportFailure(caller, there.error().message);
    return launch::kStatusLaunchFailed;
  }

  // ssh hands us its user and host as '%r'@CENTER, and its user may hold an
  // "@" of its own (ssh -l a@b, or a@b@alias): the center is what follows
  // the last one, as ssh took the host, never a name inside the user.
  launch::ResolvedDestination resolved =
      launch::resolveAlias(request.destination, launch::AddressSyntax::SshClient);
  if (!resolved.Host.empty()) caller.asked.center = resolved.Host;
  caller.asked.account = resolved.User;
  if (resolved.User.empty() || resolved.Host.empty()) {
    reportFailure(caller, "cannot tell the account and the center from " +
                              base::quote(request.destination) +
                              " (expected user@center or an alias)");
    return launch::kStatusLaunchFailed;
  }
  if (base::contains(resolved.User, '@')) {
    reportFailure(caller, "the user " + base::quote(resolved.User) +
                              " holds \"@\", which no account does; give ssh the account alone "
                              "(its -l, User, or the part before the center)");
    return launch::kStatusLaunchFailed;
  }

  // The dialogue needs a terminal of its own: standard input is ssh's.
  base::UniqueFd terminal;
  if (request.common.select) {
    terminal = base::UniqueFd(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!terminal) {
      reportFailure(caller, "--select needs a terminal to ask on, and /dev/tty cannot be opened: " +
                                base::errnoText(errno));
      return launch::kStatusLaunchFailed;
    }
  }
  base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int shown = terminal               ? terminal.get()
                    : request.common.debug ? STDERR_FILENO
                                           : devNull.get();
  DescriptorBuffer shownBuffer(shown);
  std::ostream shownStream(&shownBuffer);
  // Without --select nothing is asked; the dialogue's input is the terminal.
  const int answers = terminal.get();
  access::LineSource in = [answers]() -> std::optional<std::string> {
    if (answers < 0) return std::nullopt;
    return access::readLineFromDescriptor(answers);
  };

  // Log lines go to standard error with --debug, nowhere else: standard
  // output is ssh's.
  const bool debug = request.common.debug;
  base::Logger logger([debug](std::string_view line) {
    if (debug) {
      [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    }
  });

  launch::TunnelRequest tunnelRequest = launch::routeFor(
      resolved.Host, request.transfer ? launch::kOperateTransfer : launch::kOperateTerminal,
      resolved.User, request.common);
  tunnelRequest.terminal = {&shownStream, std::move(in)};
  tunnelRequest.stillWanted = [&caller] { return sshIsThere(caller); };
  const launch::LaunchResult<access::VPN> tunnel = launch::prepareTunnel(tunnelRequest);
  if (tunnel) return connectAndRelay(*tunnel, request, caller, logger);
  // With --debug the failure also shows as the tools show it.
  launch::logLaunchFailure(logger, tunnel.error(), tunnelRequest.terminal);
  reportFailure(caller,
                failureInWords(tunnel.error(), {resolved.Host, resolved.User, request.common.ipv6}),
                tunnel.error().error.message);
  return launch::kStatusLaunchFailed;
}

}  // namespace vexa::bridge
