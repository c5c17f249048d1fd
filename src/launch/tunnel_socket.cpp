#include "launch/tunnel_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "access/name_lookup.h"
#include "base/errno_text.h"
#include "base/nonblocking_connect.h"
#include "base/text.h"
#include "base/timing.h"

namespace vexa::launch {
namespace {

// `timeout` from now, on the monotonic clock.
base::Duration deadlineAfter(std::chrono::milliseconds timeout) {
  return base::monotonicNow() +
         std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
}

// The addresses to try for `address`, port included: a literal (a scoped
// IPv6 one too) as it stands, without the name service; a name through the
// program's own resolver, which gives up at the connection's time limit.
base::Result<std::vector<access::HostAddress>> candidatesFor(const std::string& address,
                                                             std::uint16_t port,
                                                             std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int numeric = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  if (numeric == 0) {
    std::vector<access::HostAddress> literal;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
      access::keepInternetAddress(literal, entry->ai_addr, entry->ai_addrlen);
    return literal;
  }
  if (numeric != EAI_NONAME) return base::fail(::gai_strerror(numeric));
  base::Result<std::vector<access::HostAddress>> named =
      access::lookUpHostAddressesUntil(address, deadlineAfter(timeout));
  if (!named) return std::unexpected(named.error());
  for (access::HostAddress& one : *named) {
    if (one.address.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&one.address)->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(&one.address)->sin_port = htons(port);
    }
  }
  if (named->empty()) return base::fail("lookup " + address + ": no suitable address");
  return named;
}

// The socket of a connection made, blocking again and with TCP_NODELAY.
base::UniqueFd readyForUse(base::UniqueFd fd) {
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

base::Result<base::UniqueFd> connectToTunnel(const std::string& address, std::int64_t port,
                                             std::chrono::milliseconds timeout) {
  const std::string context =
      "cannot connect to the tunnel at " + base::joinHostPort(address, port);
  if (port <= 0 || port > 65535) return base::fail(context + ": no such port");
  const base::Result<std::vector<access::HostAddress>> candidates =
      candidatesFor(address, static_cast<std::uint16_t>(port), timeout);
  if (!candidates) return std::unexpected(base::Error::wrap(context, candidates.error()));
  int error = ECONNREFUSED;
  for (const access::HostAddress& to : *candidates) {
    auto connected = base::connectBefore(reinterpret_cast<const sockaddr*>(&to.address), to.length,
                                         deadlineAfter(timeout));
    if (connected) return readyForUse(std::move(*connected));
    error = connected.error().error;
  }
  return base::fail(context + ": " + base::errnoText(error));
}

}  // namespace vexa::launch
