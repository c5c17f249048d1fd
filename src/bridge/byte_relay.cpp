#include "bridge/byte_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/errno_text.h"

namespace vexa::bridge {
namespace {

// One direction: bytes read from `from` wait in `buffer` until `to` takes them.
struct Direction {
  std::vector<char> buffer = std::vector<char>(kRelayBufferSize);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool sourceEnded = false;
  bool done = false;

  bool pending() const { return begin < end; }
  bool hasRoom() const { return end < buffer.size(); }
  bool wantsInput() const { return !sourceEnded && hasRoom(); }
};

enum class Step { More, Ended, Failed };

// Reads what `fd` has into the free part of the buffer.
Step fill(Direction& d, int fd, int& error) {
  if (d.begin == d.end) d.begin = d.end = 0;
  for (;;) {
    const ssize_t n = ::read(fd, d.buffer.data() + d.end, d.buffer.size() - d.end);
    if (n > 0) {
      d.end += static_cast<std::size_t>(n);
      return Step::More;
    }
    if (n == 0) return Step::Ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::More;
    error = errno;
    return Step::Failed;
  }
}

// Writes what the buffer holds to `fd`, as much as it takes now.
Step drain(Direction& d, int fd, bool isSocket, int& error) {
  while (d.pending()) {
    // A send on a socket must never raise SIGPIPE: a gone peer is an outcome.
    const ssize_t n = isSocket
                          ? ::send(fd, d.buffer.data() + d.begin, d.end - d.begin, MSG_NOSIGNAL)
                          : ::write(fd, d.buffer.data() + d.begin, d.end - d.begin);
    if (n > 0) {
      d.begin += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::More;
    error = n < 0 ? errno : EPIPE;
    return Step::Failed;
  }
  if (d.begin == d.end) d.begin = d.end = 0;
  return Step::More;
}

bool isSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

int socketError(int fd) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// Puts a descriptor's status flags back when the relay ends.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (fd_ >= 0 && flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;
  // The descriptor was closed: there is nothing left to put back.
  void forget() { fd_ = -1; }

 private:
  int fd_;
  int flags_;
};

RelayOutcome dropped(int error) {
  return {RelayEnd::ConnectionDropped, base::errnoText(error)};
}

}  // namespace

base::Result<RelayOutcome> relayBytes(const RelayEnds& ends) {
  // Writes must not block: a full output would otherwise stall the other
  // direction, and a peer waiting on that direction would wait for ever.
  NonBlocking outputMode(ends.output);
  NonBlocking connectionMode(ends.connection);
  const bool outputIsSocket = isSocket(ends.output);

  Direction upstream;    // input -> connection
  Direction downstream;  // connection -> output
  bool peerHungUp = false;

  const auto finishDownstream = [&] {
    if (outputIsSocket) {
      ::shutdown(ends.output, SHUT_WR);
    } else {
      ::close(ends.output);
      outputMode.forget();
    }
    downstream.done = true;
  };

  for (;;) {
    if (!upstream.done && upstream.sourceEnded && !upstream.pending()) {
      ::shutdown(ends.connection, SHUT_WR);
      upstream.done = true;
    }
    if (!downstream.done && downstream.sourceEnded && !downstream.pending()) finishDownstream();
    if (upstream.done && downstream.done) return RelayOutcome{RelayEnd::BothDone, {}};
    // The peer is gone both ways and everything it sent is delivered: what
    // the input still has could go nowhere.
    if (peerHungUp && downstream.done) return RelayOutcome{RelayEnd::ConnectionClosed, {}};

    // At most stop, input, connection and output; kept on the stack, as this
    // runs at every wake of a long copy.
    std::array<pollfd, 4> fds{};
    std::size_t watched = 0;
    const auto watch = [&fds, &watched](int fd, short events) {
      fds[watched] = {fd, events, 0};
      return watched++;
    };
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    const std::size_t stopAt = ends.stop >= 0 ? watch(ends.stop, POLLIN) : none;
    const std::size_t inputAt = upstream.wantsInput() ? watch(ends.input, POLLIN) : none;
    short connectionEvents = 0;
    if (downstream.wantsInput()) connectionEvents |= POLLIN;
    if (upstream.pending() && !peerHungUp) connectionEvents |= POLLOUT;
    // A connection hung up for good stays readable for ever: it is only
    // watched while it can still give or take something.
    const std::size_t connectionAt = !peerHungUp ? watch(ends.connection, connectionEvents) : none;
    // Watched even with nothing to write, so that a reader going away is
    // noticed while the connection is idle.
    const std::size_t outputAt =
        !downstream.done ? watch(ends.output, downstream.pending() ? POLLOUT : 0) : none;

    if (::poll(fds.data(), watched, -1) < 0) {
      if (errno == EINTR) continue;
      return base::fail("poll: " + base::errnoText(errno));
    }
    const auto revents = [&fds](std::size_t at) -> short {
      return at == none ? 0 : fds[at].revents;
    };
    int error = 0;

    if (revents(stopAt) != 0) return RelayOutcome{RelayEnd::Stopped, {}};

    if (revents(outputAt) & POLLOUT) {
      if (drain(downstream, ends.output, outputIsSocket, error) == Step::Failed) {
        return RelayOutcome{RelayEnd::OutputGone, base::errnoText(error)};
      }
    } else if (revents(outputAt) & (POLLERR | POLLHUP)) {
      return RelayOutcome{RelayEnd::OutputGone, {}};
    }

    if (revents(inputAt) & (POLLIN | POLLHUP | POLLERR)) {
      const Step step = fill(upstream, ends.input, error);
      // A failing input ends that direction as its end of data would.
      if (step != Step::More) upstream.sourceEnded = true;
    }

    const short c = revents(connectionAt);
    if (c & POLLERR) return dropped(socketError(ends.connection));
    if (c & POLLOUT) {
      if (drain(upstream, ends.connection, true, error) == Step::Failed) return dropped(error);
    }
    if (c & (POLLIN | POLLHUP)) {
      if (downstream.wantsInput()) {
        const Step step = fill(downstream, ends.connection, error);
        if (step == Step::Failed) return dropped(error);
        if (step == Step::Ended) downstream.sourceEnded = true;
      }
      if ((c & POLLHUP) && downstream.sourceEnded) peerHungUp = true;
    }
    // Whatever arrived goes out at once rather than after the next wait.
    if (downstream.pending() && !downstream.done) {
      if (drain(downstream, ends.output, outputIsSocket, error) == Step::Failed) {
        return RelayOutcome{RelayEnd::OutputGone, base::errnoText(error)};
      }
    }
    if (upstream.pending() && !peerHungUp) {
      if (drain(upstream, ends.connection, true, error) == Step::Failed) return dropped(error);
    }
  }
}

}  // namespace vexa::bridge
