/*
 * Measures how quickly a node accepts TCP connections. tcpingCheck builds a TCPing with five
 * attempts, and SetTarget gives it fresh shared target and result objects. Run paces the attempts
 * by nextAttemptTime, times each dialAndClose through ping, and tallies each one into the shared
 * Result. dialAndClose resolves the host, using literals directly and names through the bounded
 * lookup, then tries each endpoint under one deadline. The caller's deadline bounds every lookup,
 * connect and wait, and a probe that runs out reads 0.
 */
#include "access/tcp_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "access/ip_literal.h"
#include "access/name_lookup.h"
#include "base/errno_text.h"
#include "base/nonblocking_connect.h"
#include "base/text.h"

namespace vexa::access {
namespace {

using base::Duration;
using base::errnoText;

// Reads a base::Duration on the monotonic clock as nanoseconds and turns it into a steady_clock
// point for sleep_until.
std::chrono::steady_clock::time_point monotonicTimePoint(Duration at) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(at)));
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
  // Any other family is read as IPv4; every caller passes only AF_INET or AF_INET6 addresses.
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
  // The lookup's own failures already read "lookup HOST: ...", so they pass through unchanged.
  const base::Result<std::vector<HostAddress>> found = lookUpHostAddressesUntil(host, deadline);
  if (!found) return std::unexpected(found.error());
  std::vector<Endpoint> endpoints;
  for (const HostAddress& address : *found)
    endpoints.push_back(endpointFrom(reinterpret_cast<const sockaddr*>(&address.address), port));
  // An answer without any address fails here, so a name never yields an empty endpoint list.
  if (endpoints.empty()) return base::fail("lookup " + host + ": no suitable address");
  return endpoints;
}

// Where to connect for `host`: a literal as it stands, a name through a lookup
// bounded by `deadline`.
base::Result<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port,
                                            Duration deadline) {
  // An empty host would otherwise mean this machine, which is no relay node.
  if (host.empty()) return base::fail("missing host");
  // For a dotted literal, bytes 12 to 15 of the sixteen-byte address are taken as the IPv4 address
  // to dial.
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

// A failure that names no call means the deadline ran out and reads "i/o timeout"; any other reads
// "call: errno text".
base::Status connectOnce(const Endpoint& endpoint, Duration deadline) {
  const auto connected = base::connectBefore(reinterpret_cast<const sockaddr*>(&endpoint.address),
                                             endpoint.length, deadline);
  if (connected) return {};
  const base::ConnectFailure& failure = connected.error();
  if (failure.call.empty()) return base::fail("i/o timeout");
  return base::fail(std::string(failure.call) + ": " + errnoText(failure.error));
}

// Opens a TCP connection and closes it at once without a byte either way.
// The whole of `timeout` covers the lookup and every address tried; `limit`
// may end it sooner.
base::Status dialAndClose(const std::string& host, std::int64_t port, Duration timeout,
                          Duration limit) {
  if (port < 0 || port > 65535) return base::fail("invalid port");
  // With a 500 ms timeout and a limit 300 ms from now, the deadline is 300 ms from now; a timeout
  // of zero or less leaves only the limit.
  const Duration deadline =
      std::min(timeout > 0 ? base::monotonicNow() + timeout : base::kNoDeadline, limit);
  const auto endpoints = resolve(host, static_cast<std::uint16_t>(port), deadline);
  if (!endpoints) return std::unexpected(endpoints.error());
  // The outcome if the endpoint list is empty.
  base::Status outcome = base::fail("no address");
  for (const Endpoint& endpoint : *endpoints) {
    outcome = connectOnce(endpoint, deadline);
    // A later address is tried only after a failure and while time is left; the last failure is
    // what the caller sees.
    if (outcome || base::monotonicNow() >= deadline) break;
  }
  return outcome;
}

void tally(Result& result, const base::Result<Duration>& took) {
  ++result.Counter;
  if (!took) return;  // a failed attempt only counts
  ++result.SuccessCounter;
  result.TotalDuration += *took;
}

}  // namespace

base::Duration Result::Avg() const {
  // Averages over successful attempts only, and is 0 when there are none: successes of 20 ms and
  // 40 ms plus one failure average 30 ms.
  return SuccessCounter == 0 ? 0 : TotalDuration / SuccessCounter;
}

// New shared objects, so a copy of this TCPing made before the call keeps the old target and
// result.
void TCPing::SetTarget(access::Target t) {
  target = std::make_shared<const access::Target>(std::move(t));
  result = std::make_shared<access::Result>();
}

// Repeats attempts until the Result holds target->Counter of them, failures included; it returns
// false when the deadline comes first or no target was set.
bool TCPing::Run(base::Duration deadline) const {
  if (!target || !result) return false;
  for (Duration start = base::monotonicNow(); result->Counter < target->Counter;) {
    if (start >= deadline) return false;
    // The first attempt starts at once; each later one waits until nextAttemptTime.
    std::this_thread::sleep_until(monotonicTimePoint(start));
    const Duration began = base::monotonicNow();
    const base::Result<Duration> took = ping(deadline);
    const Duration ended = base::monotonicNow();
    // An attempt cut short by the deadline, not by its own limit, has no answer.
    if (!took && ended >= deadline) return false;
    tally(*result, took);
    // Began at 0 with a 10 ms interval and ended at 4 ms gives 10 ms; ended at 25 ms gives 25 ms,
    // so attempts never overlap.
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
        base::Error::wrap("dial tcp " + base::joinHostPort(t.Host, t.Port), outcome.error()));
  }
  return elapsed;
}

TCPing NewTCPing() {
  return TCPing{};
}

std::int64_t tcpingCheck(const std::string& host, std::int64_t port, base::Duration deadline) {
  TCPing probe = NewTCPing();
  probe.SetTarget(access::Target{
      .Host = host,
      .Port = port,
      .Counter = 5,
      .Interval = 10 * base::kMillisecond,
      .Timeout = 500 * base::kMillisecond,
  });
  if (!probe.Run(deadline)) return 0;  // unfinished counts as not answering
  // The average in whole milliseconds, truncated: 12.7 ms reads 12, and an average under 1 ms
  // reads 0, the same as a node that did not answer.
  return probe.result->Avg() / base::kMillisecond;
}

base::Duration nextAttemptTime(base::Duration lastStart, base::Duration interval,
                               base::Duration lastEnd) {
  // A negative interval counts as zero.
  return std::max(lastStart + std::max<base::Duration>(interval, 0), lastEnd);
}

}  // namespace vexa::access
