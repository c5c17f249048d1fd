#include "access/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "access/ip_literal.h"
#include "access/name_lookup.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace vexa::access {
namespace {

using base::Duration;
using base::errnoText;

std::chrono::steady_clock::time_point monotonicTimePoint(Duration at) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(at)));
}

// Milliseconds left for poll(), rounded up so that a wait never ends just
// short of the deadline; -1 when there is no deadline.
int pollMillisecondsLeft(Duration deadline) {
  if (deadline == kNoDeadline) return -1;
  const Duration left = deadline - base::monotonicNow();
  if (left <= 0) return 0;
  const Duration millis = (left + base::kMillisecond - 1) / base::kMillisecond;
  return static_cast<int>(std::min<Duration>(millis, std::numeric_limits<int>::max()));
}

// One socket address to try, port included.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

Endpoint ipv4Endpoint(const in_addr& ip, std::uint16_t port) {
  Endpoint endpoint;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr = ip;
  std::memcpy(&endpoint.address, &v4, sizeof v4);
  endpoint.length = sizeof v4;
  return endpoint;
}

// An IPv4-mapped IPv6 address is dialled as the IPv4 address it holds, so it
// reaches an IPv4 host even where IPv6 sockets are unavailable.
Endpoint endpointFrom(const sockaddr* address, std::uint16_t port) {
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], sizeof v4);
      return ipv4Endpoint(v4, port);
    }
    v6.sin6_port = htons(port);
    Endpoint endpoint;
    std::memcpy(&endpoint.address, &v6, sizeof v6);
    endpoint.length = sizeof v6;
    return endpoint;
  }
  sockaddr_in v4{};
  std::memcpy(&v4, address, sizeof v4);
  return ipv4Endpoint(v4.sin_addr, port);
}

std::vector<Endpoint> endpointsFrom(const addrinfo* list, std::uint16_t port) {
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6)
      endpoints.push_back(endpointFrom(entry->ai_addr, port));
  }
  return endpoints;
}

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  return hints;
}

// A name, looked up no longer than `deadline` allows.
base::Result<std::vector<Endpoint>> lookUpName(const std::string& host, std::uint16_t port,
                                               Duration deadline) {
  const base::Result<std::vector<HostAddress>> found = lookUpHostAddressesUntil(host, deadline);
  if (!found) return std::unexpected(found.error());
  std::vector<Endpoint> endpoints;
  for (const HostAddress& address : *found)
    endpoints.push_back(endpointFrom(reinterpret_cast<const sockaddr*>(&address.address), port));
  if (endpoints.empty()) return base::fail("lookup " + host + ": no suitable address");
  return endpoints;
}

// Where to connect for `host`: a literal as it stands, a name through a lookup
// bounded by `deadline`.
base::Result<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port,
                                            Duration deadline) {
  // An empty host would otherwise mean this machine, which is no relay node.
  if (host.empty()) return base::fail("missing host");
  if (const std::optional<IPLiteral> literal = readIPLiteral(host); literal && literal->dotted) {
    in_addr v4{};
    std::memcpy(&v4, &literal->address[12], sizeof v4);
    return std::vector{ipv4Endpoint(v4, port)};
  } else if (literal) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, literal->address.data(), sizeof address.sin6_addr);
    return std::vector{endpointFrom(reinterpret_cast<const sockaddr*>(&address), port)};
  }
  if (host.find(':') != std::string::npos) {
    // A scoped literal such as fe80::1%eth0: the numeric parser knows zones.
    const addrinfo hints = streamHints(AI_NUMERICHOST);
    addrinfo* raw = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
    const AddressList list(raw);
    if (status != 0) return base::fail("address " + host + ": " + ::gai_strerror(status));
    return endpointsFrom(list.get(), port);
  }
  return lookUpName(host, port, deadline);
}

base::Status connectOnce(const Endpoint& endpoint, Duration deadline) {
  const base::UniqueFd owned(::socket(endpoint.address.ss_family, SOCK_STREAM, 0));
  const int fd = owned.get();
  if (fd < 0) return base::fail("socket: " + errnoText(errno));
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return base::fail("fcntl: " + errnoText(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0) {
    return {};
  }
  // EINTR on a non-blocking connect leaves it under way, as EINPROGRESS does.
  if (errno != EINPROGRESS && errno != EINTR) return base::fail("connect: " + errnoText(errno));
  for (;;) {
    pollfd watch{fd, POLLOUT, 0};
    const int ready = ::poll(&watch, 1, pollMillisecondsLeft(deadline));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return base::fail("poll: " + errnoText(errno));
    if (ready == 0 && base::monotonicNow() >= deadline) return base::fail("i/o timeout");
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
    return base::fail("getsockopt: " + errnoText(errno));
  }
  if (failure != 0) return base::fail("connect: " + errnoText(failure));
  return {};
}

// Opens a TCP connection and closes it at once without a byte either way.
// The whole of `timeout` covers the lookup and every address tried; `limit`
// may end it sooner.
base::Status dialAndClose(const std::string& host, std::int64_t port, Duration timeout,
                          Duration limit) {
  if (port < 0 || port > 65535) return base::fail("invalid port");
  const Duration deadline =
      std::min(timeout > 0 ? base::monotonicNow() + timeout : kNoDeadline, limit);
  const auto endpoints = resolve(host, static_cast<std::uint16_t>(port), deadline);
  if (!endpoints) return std::unexpected(endpoints.error());
  base::Status outcome = base::fail("no address");
  for (const Endpoint& endpoint : *endpoints) {
    outcome = connectOnce(endpoint, deadline);
    if (outcome || base::monotonicNow() >= deadline) break;
  }
  return outcome;
}

void tally(Result& result, const base::Result<Duration>& took) {
  ++result.Counter;
  if (!took) return;  // a failed attempt only counts
  if (result.SuccessCounter == 0 || *took < result.MinDuration) result.MinDuration = *took;
  if (result.SuccessCounter == 0 || *took > result.MaxDuration) result.MaxDuration = *took;
  ++result.SuccessCounter;
  result.TotalDuration += *took;
}

}  // namespace

base::Duration Result::Avg() const {
  return SuccessCounter == 0 ? 0 : TotalDuration / SuccessCounter;
}

void TCPing::SetTarget(access::Target t) {
  target = std::make_shared<const access::Target>(std::move(t));
  result = std::make_shared<access::Result>();
  result->Target = target;
}

bool TCPing::Run(base::Duration deadline) const {
  if (!target || !result) return false;
  for (Duration start = base::monotonicNow(); result->Counter < target->Counter;) {
    if (start >= deadline) return false;
    std::this_thread::sleep_until(monotonicTimePoint(start));
    const Duration began = base::monotonicNow();
    const base::Result<Duration> took = ping(deadline);
    const Duration ended = base::monotonicNow();
    // An attempt cut short by the deadline, not by its own limit, has no answer.
    if (!took && ended >= deadline) return false;
    tally(*result, took);
    start = nextAttemptTime(began, target->Interval, ended);
  }
  return true;
}

base::Result<base::Duration> TCPing::ping(base::Duration deadline) const {
  if (!target) return base::fail("dial tcp: no target");
  const access::Target& t = *target;
  const auto [elapsed, outcome] =
      base::timeIt([&t, deadline] { return dialAndClose(t.Host, t.Port, t.Timeout, deadline); });
  if (!outcome) {
    return std::unexpected(
        base::Error::wrap("dial tcp " + joinHostPort(t.Host, t.Port), outcome.error()));
  }
  return elapsed;
}

TCPing NewTCPing() {
  return TCPing{};
}

std::int64_t tcpingCheck(const std::string& host, std::int64_t port, base::Duration deadline) {
  TCPing probe = NewTCPing();
  probe.SetTarget(access::Target{
      .Protocol = Protocol::TCP,
      .Host = host,
      .Port = port,
      .Proxy = "",
      .Counter = 5,
      .Interval = 10 * base::kMillisecond,
      .Timeout = 500 * base::kMillisecond,
  });
  if (!probe.Run(deadline)) return 0;  // unfinished counts as not answering
  return probe.result->Avg() / base::kMillisecond;
}

std::string joinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Duration nextAttemptTime(base::Duration lastStart, base::Duration interval,
                               base::Duration lastEnd) {
  return std::max(lastStart + std::max<base::Duration>(interval, 0), lastEnd);
}

}  // namespace vexa::access
