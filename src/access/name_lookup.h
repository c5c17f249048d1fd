#pragma once

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timing.h"

// Host-name resolution, chosen with the build: the C library's name service
// in the ordinary program, c-ares in the static one, which cannot load
// another system's name-service modules.
namespace vexa::access {

// One address a name stands for: port zero as the resolver gives it, until a
// caller that dials it sets the port.
struct HostAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Appends `address` when it is an IPv4 or IPv6 one that fits; a resolver's
// answer may hold other families too.
inline void keepInternetAddress(std::vector<HostAddress>& addresses, const sockaddr* address,
                                std::size_t length) {
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
  if (length > sizeof(sockaddr_storage)) return;
  HostAddress kept;
  std::memcpy(&kept.address, address, length);
  kept.length = static_cast<socklen_t>(length);
  addresses.push_back(kept);
}

// The IPv4 and IPv6 addresses of `host` from the hosts file and DNS, in the
// resolver's order; on failure the resolver's own reason. Blocks without a
// limit: callers that need one run it on a helper thread.
base::Result<std::vector<HostAddress>> lookUpHostAddresses(const std::string& host);

// lookUpHostAddresses with a limit: at `deadline` (base::monotonicNow's
// clock; the largest Duration for none) the caller gets "lookup HOST: i/o
// timeout" and goes on, while the lookup finishes alone and drops its
// answer. Other failures read "lookup HOST: REASON".
base::Result<std::vector<HostAddress>> lookUpHostAddressesUntil(const std::string& host,
                                                                base::Duration deadline);

}  // namespace vexa::access
