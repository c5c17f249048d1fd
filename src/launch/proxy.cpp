#include "launch/proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include "base/errno_text.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "launch/byte_relay.h"
#include "launch/destinations.h"
#include "launch/fd_pass.h"
#include "launch/launch_sequence.h"
#include "launch/tunnel_socket.h"

namespace vexa::launch {
namespace {

constexpr std::string_view kLinePrefix = "vexa_cloud proxy: ";

bool stderrIsNull() {
  struct stat ours {
  }, null{};
  return ::fstat(STDERR_FILENO, &ours) == 0 && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(ours.st_mode) && ours.st_rdev == null.st_rdev;
}

// The one line ssh shows of us when we fail, so its own message that follows
// has its cause.
void reportFailure(std::string_view reason) {
  std::string line(kLinePrefix);
  line += reason;
  line += '\n';
  // Nothing else to do when even standard error is gone.
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  // ssh points our standard error at /dev/null when the login may outlive
  // the terminal (ControlPersist); the user at that terminal still has to
  // learn why the login failed.
  if (stderrIsNull()) {
    base::UniqueFd terminal(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (terminal) written = ::write(terminal.get(), line.data(), line.size());
  }
}

// While the launch runs, standard output belongs to ssh's protocol: whatever
// the launch writes there (the center table, the relay list) goes elsewhere,
// and with a dialogue standard input is the terminal. restore() gives ssh its
// streams back before the first byte of the connection.
class LaunchStreams {
 public:
  // `shown` receives what the launch writes to standard output; `answers`,
  // when valid, replaces standard input.
  static base::Result<LaunchStreams> divert(int shown, int answers) {
    LaunchStreams streams;
    streams.savedOutput_ = base::UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!streams.savedOutput_ || ::dup2(shown, STDOUT_FILENO) < 0) {
      return base::fail("cannot set standard output aside: " + base::errnoText(errno));
    }
    if (answers >= 0) {
      streams.savedInput_ = base::UniqueFd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
      if (!streams.savedInput_ || ::dup2(answers, STDIN_FILENO) < 0) {
        return base::fail("cannot set standard input aside: " + base::errnoText(errno));
      }
    }
    streams.diverted_ = true;
    return streams;
  }

  LaunchStreams() = default;
  LaunchStreams(LaunchStreams&&) = default;
  LaunchStreams& operator=(LaunchStreams&&) = default;
  ~LaunchStreams() { restore(); }

  void restore() {
    if (!diverted_) return;
    diverted_ = false;
    // Buffered text belongs to where it was written, not to the connection.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(savedOutput_.get(), STDOUT_FILENO);
    if (savedInput_) ::dup2(savedInput_.get(), STDIN_FILENO);
  }

 private:
  base::UniqueFd savedOutput_;
  base::UniqueFd savedInput_;
  bool diverted_ = false;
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
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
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
int connectAndRelay(const access::VPN& tunnel, const ProxyRequest& request,
                    const base::Logger& logger) {
  base::Result<base::UniqueFd> connection =
      connectToTunnel(tunnel.IP, tunnel.Port, kTunnelConnectTimeout);
  if (!connection) {
    reportFailure(connection.error().message);
    return kStatusLaunchFailed;
  }
  if (request.fdPass) {
    base::Status passed = sendDescriptor(STDOUT_FILENO, connection->get());
    if (!passed) {
      reportFailure(passed.error().message);
      return kStatusLaunchFailed;
    }
    return 0;
  }
  base::UniqueFd stopWriteEnd;
  base::Result<base::UniqueFd> stop = stopOnSignals(stopWriteEnd);
  if (!stop) {
    reportFailure(stop.error().message);
    return kStatusLaunchFailed;
  }
  if (request.common.debug) logger.Msg("relaying the connection to " + tunnel.IP);
  base::Result<RelayOutcome> outcome =
      relayBytes({STDIN_FILENO, STDOUT_FILENO, connection->get(), stop->get()});
  if (!outcome) {
    reportFailure(outcome.error().message);
    return kStatusLaunchFailed;
  }
  if (outcome->end == RelayEnd::ConnectionDropped) {
    reportFailure("the connection to the tunnel dropped: " + outcome->detail);
    return kStatusLaunchFailed;
  }
  return 0;
}

}  // namespace

std::string reasonOfLogLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  for (std::string_view key : {" msg=", " err="}) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view value = line.substr(at + key.size());
    std::string reason;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
      // Only the quote and the backslash are unescaped; \n and the like stay
      // written out, which keeps the reason on one line.
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() &&
            (value[i + 1] == '"' || value[i + 1] == '\\')) {
          ++i;
        }
        reason += value[i];
      }
    } else {
      reason = value;
    }
    // A message ending in a line break reads as a dangling escape here.
    while (reason.ends_with("\\n"))
      reason.resize(reason.size() - 2);
    return reason;
  }
  return std::string(line);
}

int runProxy(const ProxyRequest& request) {
  // A gone ssh must come back from a write as EPIPE, an outcome of the relay.
  ::signal(SIGPIPE, SIG_IGN);

  ResolvedDestination resolved = resolveAlias(request.destination, AddressSyntax::Ssh);
  if (resolved.User.empty() || resolved.Host.empty()) {
    reportFailure("cannot tell the account and the center from " +
                  base::quote(request.destination) + " (expected user@center or an alias)");
    return kStatusLaunchFailed;
  }

  // The dialogue needs a terminal of its own: standard input is ssh's.
  base::UniqueFd terminal;
  if (request.common.select) {
    terminal = base::UniqueFd(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!terminal) {
      reportFailure("--select needs a terminal to ask on, and /dev/tty cannot be opened: " +
                    base::errnoText(errno));
      return kStatusLaunchFailed;
    }
  }
  base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int shown = terminal               ? terminal.get()
                    : request.common.debug ? STDERR_FILENO
                                           : devNull.get();
  base::Result<LaunchStreams> streams = LaunchStreams::divert(shown, terminal.get());
  if (!streams) {
    reportFailure(streams.error().message);
    return kStatusLaunchFailed;
  }

  // The launch's log lines become the reason of the one failure line; with
  // --debug each also goes to standard error as it is.
  std::optional<std::string> lastReason;
  const bool debug = request.common.debug;
  base::Logger logger([&lastReason, debug](std::string_view line) {
    lastReason = reasonOfLogLine(line);
    if (debug) {
      [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    }
  });

  bool reachedConnection = false;
  const TunnelRequest tunnelRequest{resolved.Host,
                                    request.transfer ? kOperateTransfer : kOperateTerminal,
                                    resolved.User, request.common.ipv6, request.common.select};
  const LaunchPlan plan{tunnelRequest, std::nullopt, [&](const access::VPN& tunnel) -> Start {
                          return FinalStep([&, tunnel] {
                            reachedConnection = true;
                            streams->restore();
                            return connectAndRelay(tunnel, request, logger);
                          });
                        }};
  const int status = runPlan(logger, plan);
  if (!reachedConnection) {
    streams->restore();
    reportFailure(lastReason.value_or("no tunnel: the relay prompt was left"));
  }
  return status;
}

}  // namespace vexa::launch
