#include "base/nonblocking_connect.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/platform.h"

namespace vexa::base {

namespace {

// Milliseconds left for poll(), rounded up so that a wait never ends just
// short of the deadline; -1 when there is no deadline.
int pollMillisecondsLeft(Duration deadline) {
  if (deadline == kNoDeadline) return -1;
  const Duration left = deadline - monotonicNow();
  if (left <= 0) return 0;
  const Duration millis = (left + kMillisecond - 1) / kMillisecond;
  return static_cast<int>(std::min<Duration>(millis, std::numeric_limits<int>::max()));
}

std::unexpected<ConnectFailure> failed(std::string_view call, int error) {
  return std::unexpected(ConnectFailure{call, error});
}

}  // namespace

std::expected<UniqueFd, ConnectFailure> connectBefore(const sockaddr* address, socklen_t length,
                                                      Duration deadline) {
  UniqueFd fd(socketNotInheritedNonBlocking(address->sa_family, SOCK_STREAM, 0));
  if (!fd) return failed("socket", errno);
  if (::connect(fd.get(), address, length) == 0) return fd;
  // EINTR on a non-blocking connect leaves it under way, as EINPROGRESS does.
  if (errno != EINPROGRESS && errno != EINTR) return failed("connect", errno);
  for (;;) {
    pollfd watch{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&watch, 1, pollMillisecondsLeft(deadline));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return failed("poll", errno);
    if (ready == 0 && monotonicNow() >= deadline) return failed("", ETIMEDOUT);
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
    return failed("getsockopt", errno);
  }
  if (failure != 0) return failed("connect", failure);
  return fd;
}

}  // namespace vexa::base
