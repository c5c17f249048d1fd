#pragma once

#include <sys/socket.h>

#include <expected>
#include <string_view>

#include "base/timing.h"
#include "base/unique_fd.h"

// One TCP connection attempt to one socket address, bounded in time: the
// relay probe's and the tunnel's own.
namespace vexa::base {

// Why an attempt failed: the call that failed and its errno, or, when the
// deadline came first, no call and ETIMEDOUT.
struct ConnectFailure {
  std::string_view call;  // "socket", "connect", "poll" or "getsockopt"; empty at the deadline
  int error = 0;
};

// Connects a new stream socket to `address`, giving up at `deadline`
// (monotonic clock). The socket comes back connected, non-blocking and
// close-on-exec.
std::expected<UniqueFd, ConnectFailure> connectBefore(const sockaddr* address, socklen_t length,
                                                      Duration deadline);

}  // namespace vexa::base
