#include "launch/tunnel_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "base/unique_fd.h"

namespace vexa::launch {
namespace {

using base::UniqueFd;
using namespace std::chrono_literals;

// A loopback socket bound to a fresh port: listening, or only holding the
// port so that connections to it are refused.
std::pair<UniqueFd, int> loopbackPort(int family, bool listening) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return {UniqueFd(), 0};
  if (listening && ::listen(fd.get(), 4) != 0) return {UniqueFd(), 0};
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  const int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return {std::move(fd), port};
}

TEST(TunnelSocket, ConnectsBlockingWithNoDelayOverIPv4AndIPv6) {
  for (const auto& [family, literal] :
       {std::pair{AF_INET, "127.0.0.1"}, std::pair{AF_INET6, "::1"}}) {
    SCOPED_TRACE(literal);
    auto [listener, port] = loopbackPort(family, true);
    if (!listener) GTEST_SKIP() << "no loopback for " << literal;
    base::Result<UniqueFd> connected = connectToTunnel(literal, port, 5000ms);
    ASSERT_TRUE(connected.has_value()) << connected.error().message;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
    EXPECT_EQ(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(connected->get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(TunnelSocket, FailuresNameTheTunnelAndTheReason) {
  auto [held, refusedPort] = loopbackPort(AF_INET, false);
  ASSERT_TRUE(held);
  const std::vector<std::tuple<std::string, std::int64_t, std::string>> cases = {
      {"127.0.0.1", refusedPort,
       "cannot connect to the tunnel at 127.0.0.1:" + std::to_string(refusedPort) +
           ": Connection refused"},
      {"127.0.0.1", 0, "cannot connect to the tunnel at 127.0.0.1:0: no such port"},
      {"::1", 70000, "cannot connect to the tunnel at [::1]:70000: no such port"},
  };
  for (const auto& [address, port, message] : cases) {
    base::Result<UniqueFd> connected = connectToTunnel(address, port, 5000ms);
    ASSERT_FALSE(connected.has_value()) << address << " " << port;
    EXPECT_EQ(connected.error().message, message);
  }
}

}  // namespace
}  // namespace vexa::launch
