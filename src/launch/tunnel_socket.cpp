#include "launch/tunnel_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/errno_text.h"

namespace vexa::launch {
namespace {

// One attempt to one address; the errno of its failure.
base::Result<base::UniqueFd> attempt(const addrinfo& to, std::chrono::milliseconds timeout,
                                     int& error) {
  base::UniqueFd fd(
      ::socket(to.ai_family, to.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, to.ai_protocol));
  if (!fd) {
    error = errno;
    return base::fail("");
  }
  if (::connect(fd.get(), to.ai_addr, to.ai_addrlen) != 0) {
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
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) return base::fail(context + ": " + ::gai_strerror(lookup));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int error = ECONNREFUSED;
  for (const addrinfo* to = found; to != nullptr; to = to->ai_next) {
    base::Result<base::UniqueFd> connected = attempt(*to, timeout, error);
    if (connected) return connected;
  }
  return base::fail(context + ": " + base::errnoText(error));
}

}  // namespace vexa::launch
