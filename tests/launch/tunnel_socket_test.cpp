#include "launch/tunnel_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "base/unique_fd.h"
#include "support/silent_name_service.h"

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

// A tunnel given by name is looked up like the access service's own name,
// and within the connection's time limit: a name service that never answers
// ends the attempt there, not when the resolver gives up minutes later.
TEST(TunnelSocket, ANameIsLookedUpWithinTheTimeLimit) {
  const vexa::testing::SilentRun run = vexa::testing::withSilentNameService([] {
    base::Result<UniqueFd> connected = connectToTunnel("vexa-tunnel.test", 22, 300ms);
    return connected ? std::string("connected") : connected.error().message;
  });
  if (run.skipped) GTEST_SKIP() << "no namespaces here: " << run.text;
  ASSERT_TRUE(WIFEXITED(run.status)) << "the lookup was still waiting when its child was ended";
  EXPECT_EQ(run.text,
            "cannot connect to the tunnel at vexa-tunnel.test:22: lookup vexa-tunnel.test: i/o "
            "timeout");
}

TEST(TunnelSocket, ANameOfTheHostsFileConnects) {
  auto [listener, port] = loopbackPort(AF_INET, true);
  ASSERT_TRUE(listener);
  base::Result<UniqueFd> connected = connectToTunnel("localhost", port, 5000ms);
  // localhost may stand for ::1 first, where nothing listens: the next address is tried.
  ASSERT_TRUE(connected.has_value()) << connected.error().message;
}

}  // namespace
}  // namespace vexa::launch
