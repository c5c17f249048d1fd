/*
 * Exercises the TCP probe at three levels: the pure pacing rule `nextAttemptTime`, the `Result`
 * tally and its average, and whole probes run against loopback sockets. Whole probes are built by
 * `probeTarget` (five attempts, 10 ms apart, 500 ms each by default) and run through
 * `TCPing::Run`, `TCPing::ping` or `tcpingCheck`. The loopback listeners come in three kinds: open
 * with a backlog, bound with no backlog (refusing), or made silent by filling their accept queue.
 * After a run, `acceptWaiting` counts the connections still queued on the listener, showing how
 * many attempts really reached it. The last group passes an explicit monotonic deadline to `Run`
 * and checks how it cuts a probe short.
 */
#include "access/tcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/loopback_sockets.h"
#include "base/text.h"

namespace vexa::access {
namespace {

using base::Duration;
using base::kMillisecond;
using loopback::acceptWaiting;
using loopback::bindLoopback;
using loopback::Loopback;
using loopback::Socket;

// --- pacing -----------------------------------------------------------------

// The start times of the attempts when they last `attempts` (in order), the
// first starting at `first`.
std::vector<Duration> startTimes(Duration first, Duration interval,
                                 const std::vector<Duration>& attempts) {
  // Replays the pacing rule: each attempt's start is fed back with its end time to get the next
  // start, so the vector holds one start per entry of `attempts`.
  std::vector<Duration> starts;
  Duration start = first;
  for (const Duration took : attempts) {
    starts.push_back(start);
    // Worked from the overrun case: an attempt starting at 20 that takes 25 ends at 45, past the
    // slot at 30, so the next starts at 45. One starting at 0 that takes 3 ends at 3, so the next
    // waits for 10.
    start = nextAttemptTime(start, interval, start + took);
  }
  return starts;
}

struct PacingCase {
  std::string name;
  Duration interval;
  std::vector<Duration> attempts;
  std::vector<Duration> starts;
};

TEST(ProbePacing, AttemptsStartAtOnceThenKeepTheirSpacing) {
  // Durations here are plain integers with the first start at 0, so each expected start is read
  // directly against the sums of interval and attempt lengths.
  const std::vector<PacingCase> cases = {
      {"quick attempts keep the spacing", 10, {3, 3, 3, 3, 3}, {0, 10, 20, 30, 40}},
      {"an overrun is followed at once, then the spacing rules again",
       10,
       {3, 3, 25, 3, 3},
       {0, 10, 20, 45, 55}},
      {"an attempt ending on the spacing goes on then", 10, {10, 10, 10}, {0, 10, 20}},
      {"silent node: every attempt runs to its limit", 10, {500, 500, 500}, {0, 500, 1000}},
      {"no spacing: attempts follow one another", 0, {3, 3, 3}, {0, 3, 6}},
  };
  // The case name is streamed into the failure message so a mismatch says which pacing rule broke.
  for (const PacingCase& c : cases) {
    EXPECT_EQ(startTimes(0, c.interval, c.attempts), c.starts) << c.name;
  }
}

// --- tally and address text -------------------------------------------------

struct AverageCase {
  std::vector<Duration> successes;
  std::int64_t failures;
  Duration average;
  std::int64_t wholeMilliseconds;
};

TEST(ProbeResult, AverageCountsOnlySuccessesAndTruncates) {
  // The divisor is `SuccessCounter`, not `Counter`: {1, 2} with three failures gives 3 / 2 = 1,
  // where dividing by all five attempts would give 0. With no successes the average is 0 rather
  // than a division by zero. The 900'000 and 1'900'000 cases show sub-millisecond remainders being
  // dropped when converting to whole milliseconds.
  const std::vector<AverageCase> cases = {
      {{}, 5, 0, 0},
      {{20 * kMillisecond, 30 * kMillisecond, 40 * kMillisecond}, 2, 30 * kMillisecond, 30},
      {{900'000, 900'000, 900'000, 900'000, 900'000}, 0, 900'000, 0},
      {{1'900'000, 1'900'000, 1'900'000, 1'900'000, 1'900'000}, 0, 1'900'000, 1},
      {{1, 2}, 3, 1, 0},
  };
  for (const AverageCase& c : cases) {
    Result tally;
    for (Duration d : c.successes) {
      // A success bumps both counters and adds its time, mirroring what a connected attempt
      // records.
      ++tally.Counter;
      ++tally.SuccessCounter;
      tally.TotalDuration += d;
    }
    // Failures raise only `Counter`: they add no time and no success.
    tally.Counter += c.failures;
    EXPECT_EQ(tally.Avg(), c.average);
    EXPECT_EQ(tally.Avg() / kMillisecond, c.wholeMilliseconds);
  }
}

TEST(ProbeAddress, Ipv6LiteralsAreBracketed) {
  // Any literal containing a colon is bracketed, including IPv4-mapped and zone-scoped forms.
  // Dotted IPv4 and host names are joined bare.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1:22"},
      {"::1", "[::1]:22"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:22"},
      {"2001:db8::7", "[2001:db8::7]:22"},
      {"fe80::1%eth0", "[fe80::1%eth0]:22"},
      {"relay.example", "relay.example:22"},
  };
  for (const auto& [host, address] : cases)
    EXPECT_EQ(base::joinHostPort(host, 22), address);
}

// --- loopback sockets -------------------------------------------------------

// Connects to 127.0.0.1:port without waiting: true when the connection was
// completed within a generous moment, false when the SYN went unanswered.
bool connectsPromptly(std::int64_t port, std::vector<Socket>& keep) {
  // Owned by `Socket`, so the descriptor is closed when the object goes out of scope unless it is
  // moved into `keep`.
  Socket client(::socket(AF_INET, SOCK_STREAM, 0));
  ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  const int rc = ::connect(client.fd(), reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  // A connect that fails outright is not an unanswered SYN, so it reports true and does not end
  // the search for a silent queue.
  if (rc != 0 && errno != EINPROGRESS) return true;
  pollfd watch{client.fd(), POLLOUT, 0};
  // Waits up to 300 ms for the socket to become writable. A poll that times out returns 0, meaning
  // the SYN got no answer.
  const bool done = rc == 0 || ::poll(&watch, 1, 300) > 0;
  // The client is kept alive either way, so its connection, completed or pending, goes on
  // occupying the listener's queue.
  keep.push_back(std::move(client));
  return done;
}

// A node that never answers: a listener whose accept queue is full, so the
// kernel drops every further SYN. Holds the connections that fill it.
struct SilentNode {
  std::unique_ptr<Loopback> listener;
  std::vector<Socket> fillers;
};

// Binds with a backlog of 0, then connects until one connect goes unanswered, returning the node
// at that point. If binding fails or all 64 connects complete, it returns null and callers skip
// their test.
std::unique_ptr<SilentNode> silentNode() {
  auto node = std::make_unique<SilentNode>();
  node->listener = bindLoopback(AF_INET, 0);
  if (!node->listener) return nullptr;
  for (int i = 0; i < 64; ++i) {
    if (!connectsPromptly(node->listener->port, node->fillers)) return node;
  }
  return nullptr;
}

// Five attempts at a 10 ms interval; `timeout` bounds each single connect, not the whole probe.
Target probeTarget(std::string host, std::int64_t port, Duration timeout = 500 * kMillisecond) {
  return Target{.Host = std::move(host),
                .Port = port,
                .Counter = 5,
                .Interval = 10 * kMillisecond,
                .Timeout = timeout};
}

// Runs a whole probe and hands back its tally.
Result probeTally(const std::string& host, std::int64_t port) {
  TCPing probe = NewTCPing();
  probe.SetTarget(probeTarget(host, port));
  // `Run` returning true is expected for every host passed here, and `result` is dereferenced
  // straight after, so it must be set once `Run` has run with a target.
  EXPECT_TRUE(probe.Run());
  return *probe.result;
}

// The result is an average of successful connects in whole milliseconds, so it
// can never reach the 500 ms one attempt is allowed: a loopback connect counted
// in nanoseconds lands far above that.
TEST(TcpingCheck, OpenPortIsMeasuredWithFiveConnectionsInMilliseconds) {
  const auto listener = bindLoopback(AF_INET, 16);
  ASSERT_NE(listener, nullptr);
  const std::int64_t result = tcpingCheck("127.0.0.1", listener->port);
  EXPECT_GE(result, 0);
  EXPECT_LT(result, 500);
  // The listener never accepts, and its backlog of 16 holds every attempt, so exactly five queued
  // connections prove five real connects.
  EXPECT_EQ(acceptWaiting(*listener), 5);
}

struct ReachableCase {
  std::string host;
  int listenerFamily;
};

TEST(TCPing, EveryAttemptConnectsToAListeningHost) {
  const std::vector<ReachableCase> cases = {
      {"127.0.0.1", AF_INET},
      {"::ffff:127.0.0.1", AF_INET},
      {"::1", AF_INET6},
  };
  for (const ReachableCase& c : cases) {
    const auto listener = bindLoopback(c.listenerFamily, 16);
    // Only the IPv6 case may be skipped when binding fails; a failed IPv4 bind still trips the
    // assertion below.
    if (!listener && c.listenerFamily == AF_INET6) {
      std::cout << "no IPv6 loopback here; " << c.host << " not probed\n";
      continue;
    }
    ASSERT_NE(listener, nullptr) << c.host;
    const Result tally = probeTally(c.host, listener->port);
    EXPECT_EQ(tally.Counter, 5) << c.host;
    EXPECT_EQ(tally.SuccessCounter, 5) << c.host;
    EXPECT_GT(tally.TotalDuration, 0) << c.host;
    EXPECT_EQ(acceptWaiting(*listener), 5) << c.host;
  }
}

TEST(TCPing, FailedAttemptsAreCountedButNotTimed) {
  // Bound with no backlog, the port gives refused connections; each attempt still counts in
  // `Counter`.
  const auto closed = bindLoopback(AF_INET, std::nullopt);
  ASSERT_NE(closed, nullptr);
  const Result tally = probeTally("127.0.0.1", closed->port);
  EXPECT_EQ(tally.Counter, 5);
  EXPECT_EQ(tally.SuccessCounter, 0);
  EXPECT_EQ(tally.TotalDuration, 0);
  // With no successes, the average falls back to 0 as in the tally cases above.
  EXPECT_EQ(tally.Avg(), 0);
}

TEST(TcpingCheck, RefusedConnectionsGiveZero) {
  const auto closed = bindLoopback(AF_INET, std::nullopt);
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(tcpingCheck("127.0.0.1", closed->port), 0);
}

TEST(TcpingCheck, NodeThatNeverAnswersGivesZero) {
  const auto node = silentNode();
  if (!node) GTEST_SKIP() << "could not fill a loopback accept queue";
  EXPECT_EQ(tcpingCheck("127.0.0.1", node->listener->port), 0);
}

// The empty label makes the resolver refuse the name before it builds a query,
// so the test fails the lookup without sending anything off the machine.
TEST(TcpingCheck, UnresolvableNameGivesZero) {
  EXPECT_EQ(tcpingCheck("vexa-probe..invalid", 22), 0);
}

struct PingFailureCase {
  std::string name;
  std::string host;
  std::int64_t port;
  std::string errorStart;
  std::string errorEnd;
};

TEST(TCPingPing, FailuresNameTheAddressAndTheCause) {
  const auto closed = bindLoopback(AF_INET, std::nullopt);
  ASSERT_NE(closed, nullptr);
  const auto silent = silentNode();
  const std::string closedPort = std::to_string(closed->port);
  // Each message starts "dial tcp <host:port>: " and ends with the cause. An empty host yields
  // ":22", and the empty `errorEnd` of the lookup case matches any ending, so only its prefix is
  // checked.
  std::vector<PingFailureCase> cases = {
      {"refused", "127.0.0.1", closed->port, "dial tcp 127.0.0.1:" + closedPort + ": ", "refused"},
      {"mapped literal, refused", "::ffff:127.0.0.1", closed->port,
       "dial tcp [::ffff:127.0.0.1]:" + closedPort + ": ", "refused"},
      {"no host", "", 22, "dial tcp :22: ", "missing host"},
      {"port out of range", "127.0.0.1", 70000, "dial tcp 127.0.0.1:70000: ", "invalid port"},
      {"unresolvable name", "vexa-probe..invalid", 22,
       "dial tcp vexa-probe..invalid:22: lookup vexa-probe..invalid: ", ""},
  };
  // The silent case is only added when a full queue could be built; the other cases run
  // regardless.
  if (silent) {
    const std::string port = std::to_string(silent->listener->port);
    cases.push_back({"never answers", "127.0.0.1", silent->listener->port,
                     "dial tcp 127.0.0.1:" + port + ": ", "i/o timeout"});
  }
  for (const PingFailureCase& c : cases) {
    TCPing probe = NewTCPing();
    // A 200 ms per-attempt limit keeps the silent case short while still giving it an i/o timeout.
    probe.SetTarget(probeTarget(c.host, c.port, 200 * kMillisecond));
    const base::Result<Duration> took = probe.ping();
    ASSERT_FALSE(took.has_value()) << c.name;
    const std::string& text = took.error().message;
    // An `rfind` at position 0 returns 0 only when the text begins with `errorStart`: a
    // starts-with check.
    EXPECT_EQ(text.rfind(c.errorStart, 0), 0u) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(c.errorEnd)) << c.name << ": " << text;
  }
}

TEST(TCPingPing, Ipv6FailureShowsTheBracketedAddress) {
  const auto closed = bindLoopback(AF_INET6, std::nullopt);
  if (!closed) GTEST_SKIP() << "no IPv6 loopback here";
  TCPing probe = NewTCPing();
  probe.SetTarget(probeTarget("::1", closed->port));
  const base::Result<Duration> took = probe.ping();
  ASSERT_FALSE(took.has_value());
  EXPECT_EQ(took.error().message.rfind("dial tcp [::1]:" + std::to_string(closed->port) + ": ", 0),
            0u)
      << took.error().message;
}

TEST(TCPingRun, WithoutATargetNothingRuns) {
  TCPing probe = NewTCPing();
  // With no target set, `Run` fails and allocates nothing.
  EXPECT_FALSE(probe.Run());
  EXPECT_EQ(probe.result, nullptr);
  EXPECT_EQ(probe.target, nullptr);
}

// --- the overall deadline -----------------------------------------------------

TEST(TCPingRun, TheDeadlineEndsTheProbeBetweenAttempts) {
  const auto listener = bindLoopback(AF_INET, 16);
  ASSERT_NE(listener, nullptr);
  TCPing probe = NewTCPing();
  Target target = probeTarget("127.0.0.1", listener->port);
  // Attempts 400 ms apart: the first two fit before the deadline, the third not.
  target.Interval = 400 * kMillisecond;
  probe.SetTarget(target);
  // Attempts start at 0 and 400 ms; the third would start at 800, past the 600 ms deadline, so
  // `Run` reports an unfinished probe.
  EXPECT_FALSE(probe.Run(base::monotonicNow() + 600 * kMillisecond));
  EXPECT_EQ(probe.result->Counter, 2);
  EXPECT_EQ(probe.result->SuccessCounter, 2);
  EXPECT_EQ(acceptWaiting(*listener), 2);
}

TEST(TCPingRun, TheDeadlineCutsShortTheAttemptUnderWay) {
  const auto node = silentNode();
  if (!node) GTEST_SKIP() << "could not fill a loopback accept queue";
  TCPing probe = NewTCPing();
  probe.SetTarget(probeTarget("127.0.0.1", node->listener->port));
  // Within the first attempt's own 500 ms: that attempt gets no answer.
  EXPECT_FALSE(probe.Run(base::monotonicNow() + 100 * kMillisecond));
  EXPECT_EQ(probe.result->Counter, 0);
}

TEST(TCPingRun, APassedDeadlineMakesNoAttempt) {
  const auto listener = bindLoopback(AF_INET, 16);
  ASSERT_NE(listener, nullptr);
  TCPing probe = NewTCPing();
  probe.SetTarget(probeTarget("127.0.0.1", listener->port));
  // A deadline already behind makes no attempt. `result` is still allocated with a zero count,
  // which is why it can be dereferenced below.
  EXPECT_FALSE(probe.Run(base::monotonicNow() - 1));
  EXPECT_EQ(probe.result->Counter, 0);
  EXPECT_EQ(acceptWaiting(*listener), 0);
}

// An unfinished probe is no measurement, even with attempts that connected.
TEST(TcpingCheck, AnUnfinishedProbeGivesZero) {
  const auto listener = bindLoopback(AF_INET, 16);
  ASSERT_NE(listener, nullptr);
  // `tcpingCheck` takes the same optional deadline as `Run` and gives 0 whenever the probe did not
  // finish.
  EXPECT_EQ(tcpingCheck("127.0.0.1", listener->port, base::monotonicNow() + 25 * kMillisecond), 0);
  // Attempts 10 ms apart: the fifth cannot start before the deadline.
  EXPECT_LT(acceptWaiting(*listener), 5);
}

}  // namespace
}  // namespace vexa::access
