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
#include <system_error>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace vexa::access {
namespace {

using base::Duration;
using base::errnoText;

constexpr Duration kNoDeadline = std::numeric_limits<Duration>::max();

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

// The state a name lookup shares with the thread that runs it.
struct NameLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int status = 0;
  AddressList list;
};

// getaddrinfo has no time limit of its own and its asynchronous variant is
// neither portable nor cancellable once a query is under way, so the lookup
// runs on a detached helper thread that shares its state with us: at the
// deadline we stop waiting and leave, and the helper finishes later, frees the
// answer nobody wants and ends; nothing it touches is ours alone.
base::Result<std::vector<Endpoint>> lookUpName(const std::string& host, std::uint16_t port,
                                               Duration deadline) {
  auto lookup = std::make_shared<NameLookup>();
  try {
    std::thread([lookup, host] {
      const addrinfo hints = streamHints(0);
      addrinfo* list = nullptr;
      const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
      std::lock_guard lock(lookup->mutex);
      lookup->status = status;
      lookup->list.reset(list);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(lookup->mutex);
  const auto isDone = [&lookup] { return lookup->done; };
  if (deadline == kNoDeadline) {
    lookup->finished.wait(lock, isDone);
  } else if (!lookup->finished.wait_until(lock, monotonicTimePoint(deadline), isDone)) {
    return base::fail("lookup " + host + ": i/o timeout");
  }
  if (lookup->status != 0) {
    return base::fail("lookup " + host + ": " + ::gai_strerror(lookup->status));
  }
  std::vector<Endpoint> endpoints = endpointsFrom(lookup->list.get(), port);
  if (endpoints.empty()) return base::fail("lookup " + host + ": no suitable address");
  return endpoints;
}

// Where to connect for `host`: a literal as it stands, a name through a lookup
// bounded by `deadline`.
base::Result<std::vector<Endpoint>> resolve(const std::string& host, std::uint16_t port,
                                            Duration deadline) {
  // An empty host would otherwise mean this machine, which is no relay node.
  if (host.empty()) return base::fail("missing host");
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::vector{ipv4Endpoint(v4, port)};
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = v6;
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
// The whole of `timeout` covers the lookup and every address tried.
base::Status dialAndClose(const std::string& host, std::int64_t port, Duration timeout) {
  if (port < 0 || port > 65535) return base::fail("invalid port");
  const Duration deadline = timeout > 0 ? base::monotonicNow() + timeout : kNoDeadline;
  const auto endpoints = resolve(host, static_cast<std::uint16_t>(port), deadline);
  if (!endpoints) return std::unexpected(endpoints.error());
  base::Status outcome = base::fail("no address");
  for (const Endpoint& endpoint : *endpoints) {
    outcome = connectOnce(endpoint, deadline);
    if (outcome || base::monotonicNow() >= deadline) break;
  }
  return outcome;
}

void runPacedTask(const TCPing& self) {
  const Target& target = *self.target;
  Result& tally = *self.result;
  const Duration timerStart = base::monotonicNow();
  Duration lastTaken = timerStart;
  Duration readyAt = timerStart;
  for (;;) {
    std::this_thread::sleep_until(
        monotonicTimePoint(nextStepTime(timerStart, target.Interval, lastTaken, readyAt)));
    lastTaken = base::monotonicNow();
    if (tally.Counter >= target.Counter) {
      self.Stop();
      return;  // the tally is the caller's from here on
    }
    const base::Result<Duration> took = self.ping();
    ++tally.Counter;
    if (took) {
      if (tally.SuccessCounter == 0 || *took < tally.MinDuration) tally.MinDuration = *took;
      if (tally.SuccessCounter == 0 || *took > tally.MaxDuration) tally.MaxDuration = *took;
      ++tally.SuccessCounter;
      tally.TotalDuration += *took;
    }
    readyAt = base::monotonicNow();
  }
}

}  // namespace

base::Duration Result::Avg() const {
  return SuccessCounter == 0 ? 0 : TotalDuration / SuccessCounter;
}

void DoneSignal::send() {
  std::unique_lock lock(mutex_);
  sent_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return received_; });
}

void DoneSignal::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return sent_; });
  received_ = true;
  changed_.notify_all();
}

RunningProbe::RunningProbe(std::shared_ptr<DoneSignal> done, std::thread task)
    : done_(std::move(done)), task_(std::move(task)) {}

RunningProbe::~RunningProbe() {
  wait();
}

void RunningProbe::wait() {
  if (done_) {
    done_->receive();
    done_.reset();
  }
  if (task_.joinable()) task_.join();
}

void TCPing::SetTarget(access::Target t) {
  target = std::make_shared<const access::Target>(std::move(t));
  result = std::make_shared<access::Result>();
  result->Target = target;
}

RunningProbe TCPing::Start() const {
  if (!target || !done || !result) return RunningProbe();
  try {
    std::thread task([self = *this] { runPacedTask(self); });
    return RunningProbe(done, std::move(task));
  } catch (const std::system_error&) {
    // No thread to be had: the node reads as one that did not answer.
    return RunningProbe();
  }
}

void TCPing::Stop() const {
  done->send();
}

base::Result<base::Duration> TCPing::ping() const {
  if (!target) return base::fail("dial tcp: no target");
  const access::Target& t = *target;
  const auto [elapsed, outcome] =
      base::timeIt([&t] { return dialAndClose(t.Host, t.Port, t.Timeout); });
  if (!outcome) {
    return std::unexpected(
        base::Error::wrap("dial tcp " + joinHostPort(t.Host, t.Port), outcome.error()));
  }
  return elapsed;
}

TCPing NewTCPing() {
  TCPing probe;
  probe.done = std::make_shared<DoneSignal>();
  return probe;
}

std::int64_t tcpingCheck(const std::string& host, std::int64_t port) {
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
  probe.Start().wait();
  return probe.result->Avg() / base::kMillisecond;
}

std::string joinHostPort(const std::string& host, std::int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

base::Duration nextStepTime(base::Duration timerStart, base::Duration interval,
                            base::Duration lastTaken, base::Duration readyAt) {
  if (interval <= 0) return readyAt;
  const base::Duration since = std::max<base::Duration>(lastTaken - timerStart, 0);
  const base::Duration nextBeat = timerStart + (since / interval + 1) * interval;
  return std::max(readyAt, nextBeat);
}

}  // namespace vexa::access
