#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

// Loopback TCP sockets for tests that probe or dial real ports.
namespace vexa::access::loopback {

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A TCP socket bound to a fresh loopback port; listening when `backlog` is
// given, else only holding the port so that connections to it are refused.
struct Loopback {
  Socket socket;
  std::int64_t port = 0;
};

inline std::unique_ptr<Loopback> bindLoopback(int family, std::optional<int> backlog) {
  auto bound = std::make_unique<Loopback>();
  bound->socket = Socket(::socket(family, SOCK_STREAM, 0));
  if (bound->socket.fd() < 0) return nullptr;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    const int only = 1;
    ::setsockopt(bound->socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    std::memcpy(&address, &v6, sizeof v6);
    length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&address, &v4, sizeof v4);
    length = sizeof v4;
  }
  if (::bind(bound->socket.fd(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return nullptr;
  }
  if (backlog && ::listen(bound->socket.fd(), *backlog) != 0) return nullptr;
  if (::getsockname(bound->socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return nullptr;
  }
  bound->port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return bound;
}

// Takes every connection waiting on the listener and says how many there were.
inline int acceptWaiting(const Loopback& listener) {
  const int fd = listener.socket.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int count = 0;
  for (;;) {
    const Socket accepted(::accept(fd, nullptr, nullptr));
    if (accepted.fd() < 0) break;
    ++count;
  }
  return count;
}

}  // namespace vexa::access::loopback
