#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

// A TCP connection of our own to a tunnel's entry, for callers that carry the
// bytes themselves instead of starting a program that dials it.
namespace vexa::launch {

// How long one connection attempt may take: the tunnel was just issued, so a
// silent address is an answer, and ssh waiting on us should hear it.
inline constexpr std::chrono::seconds kTunnelConnectTimeout{15};

// Connects to `address` (an IPv4 or IPv6 literal, or a name) and `port`,
// trying each address the name gives in turn. A name is looked up with the
// program's own resolver, the HTTPS client's, within `timeout` as well. The socket comes back
// blocking, close-on-exec, with TCP_NODELAY: interactive keystrokes go out at once.
base::Result<base::UniqueFd> connectToTunnel(const std::string& address, std::int64_t port,
                                             std::chrono::milliseconds timeout);

}  // namespace vexa::launch
