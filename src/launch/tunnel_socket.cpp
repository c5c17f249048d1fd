#include "launch/tunnel_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "access/name_lookup.h"
#include "base/errno_text.h"
#include "base/platform.h"
#include "base/timing.h"

namespace vexa::launch {
namespace {

// One address to try, port included.
struct Candidate {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// The addresses to try for `address`: a literal (a scoped IPv6 one too) as it
// stands, without the name service; a name through the program's own
// resolver, which gives up at the connection's time limit.
base::Result<std::vector<Candidate>> candidatesFor(const std::string& address, std::uint16_t port,
                                                   std::chrono::milliseconds timeout) {
  std::vector<Candidate> candidates;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int numeric = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  if (numeric == 0) {
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
      Candidate candidate;
      std::memcpy(&candidate.address, entry->ai_addr, entry->ai_addrlen);
      candidate.length = entry->ai_addrlen;
      candidates.push_back(candidate);
    }
    return candidates;
  }
  if (numeric != EAI_NONAME) return base::fail(::gai_strerror(numeric));
  const base::Duration deadline =
      base::monotonicNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  base::Result<std::vector<access::HostAddress>> named =
      access::lookUpHostAddressesUntil(address, deadline);
  if (!named) return std::unexpected(named.error());
  for (const access::HostAddress& one : *named) {
    Candidate candidate;
    std::memcpy(&candidate.address, &one.address, one.length);
    candidate.length = one.length;
    if (candidate.address.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&candidate.address)->sin6_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in*>(&candidate.address)->sin_port = htons(port);
    }
    candidates.push_back(candidate);
  }
  if (candidates.empty()) return base::fail("lookup " + address + ": no suitable address");
  return candidates;
}

// One attempt to one address; the errno of its failure.
base::Result<base::UniqueFd> attempt(const Candidate& to, std::chrono::milliseconds timeout,
                                     int& error) {
  base::UniqueFd fd(base::socketNotInheritedNonBlocking(to.address.ss_family, SOCK_STREAM, 0));
  if (!fd) {
    error = errno;
    return base::fail("");
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) != 0) {
    if (errno != EINPROGRESS) {
      error = errno;
      return base::fail("");
    }
    pollfd wait{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      error = ETIMEDOUT;
      return base::fail("");
    }
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
      return base::fail("");
    }
    if (error != 0) return base::fail("");
  }
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

base::Result<base::UniqueFd> connectToTunnel(const std::string& address, std::int64_t port,
                                             std::chrono::milliseconds timeout) {
  const std::string where = address.find(':') != std::string::npos
                                ? "[" + address + "]:" + std::to_string(port)
                                : address + ":" + std::to_string(port);
  const std::string context = "cannot connect to the tunnel at " + where;
  if (port <= 0 || port > 65535) return base::fail(context + ": no such port");
  const base::Result<std::vector<Candidate>> candidates =
      candidatesFor(address, static_cast<std::uint16_t>(port), timeout);
  if (!candidates) return std::unexpected(base::Error::wrap(context, candidates.error()));
  int error = ECONNREFUSED;
  for (const Candidate& to : *candidates) {
    base::Result<base::UniqueFd> connected = attempt(to, timeout, error);
    if (connected) return connected;
  }
  return base::fail(context + ": " + base::errnoText(error));
}

}  // namespace vexa::launch
