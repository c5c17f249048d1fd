#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/timing.h"

// Measures how quickly a host accepts TCP connections: a fixed number of
// connect-and-close attempts at a fixed spacing, on the caller's thread.
namespace vexa::access {

// What to probe and how. Durations are nanoseconds.
struct Target {
  std::string Host;  // IPv4 or IPv6 literal, or a host name
  std::int64_t Port = 0;
  std::int64_t Counter = 0;     // attempts to make
  base::Duration Interval = 0;  // period of the pacing beat
  base::Duration Timeout = 0;   // limit of one attempt, name lookup included; 0 means none
};

// The tally of one probe.
struct Result {
  std::int64_t Counter = 0;         // attempts made
  std::int64_t SuccessCounter = 0;  // attempts that connected
  base::Duration TotalDuration = 0;

  // TotalDuration / SuccessCounter, or 0 when nothing connected.
  base::Duration Avg() const;
};

// One probe run. Copies share the target and the tally.
struct TCPing {
  std::shared_ptr<const access::Target> target;
  std::shared_ptr<access::Result> result;

  // Sets the target and a fresh tally.
  void SetTarget(access::Target t);
  // The attempts, on the calling thread: the first at once, each later one
  // Interval after the previous one started, or as soon as that one has its
  // answer when it took longer. Ends when Counter attempts have their answers
  // (true), or at `deadline` (monotonic clock), which also cuts short the
  // attempt under way (false: the tally is incomplete). Without a target
  // nothing runs.
  bool Run(base::Duration deadline = base::kNoDeadline) const;
  // One timed connect-and-close attempt: its duration, or why it failed. It
  // gives up after the target's Timeout or at `deadline`, whichever is first.
  base::Result<base::Duration> ping(base::Duration deadline = base::kNoDeadline) const;
};

// A probe with no target.
TCPing NewTCPing();

// Five paced TCP connects to host:port; the average connect time of those that
// succeeded in whole milliseconds, or 0 when none did or when `deadline`
// (monotonic clock) came before the fifth had its answer.
std::int64_t tcpingCheck(const std::string& host, std::int64_t port,
                         base::Duration deadline = base::kNoDeadline);

// When the next attempt starts: `interval` after the previous one started,
// or when it ended if that is later.
base::Duration nextAttemptTime(base::Duration lastStart, base::Duration interval,
                               base::Duration lastEnd);

}  // namespace vexa::access
