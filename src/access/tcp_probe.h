#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/timing.h"

// Measures how quickly a host accepts TCP connections: a fixed number of
// connect-and-close attempts, paced by a periodic beat on one background task.
namespace vexa::access {

// The kind of probe; carried in the target, always TCP, never consulted.
enum class Protocol { TCP = 0, HTTP = 1, HTTPS = 2 };

// What to probe and how. Durations are nanoseconds.
struct Target {
  access::Protocol Protocol = access::Protocol::TCP;
  std::string Host;  // IPv4 or IPv6 literal, or a host name
  std::int64_t Port = 0;
  std::string Proxy;            // carried, not consulted
  std::int64_t Counter = 0;     // attempts to make
  base::Duration Interval = 0;  // period of the pacing beat
  base::Duration Timeout = 0;   // limit of one attempt, name lookup included; 0 means none
};

// The tally of one probe; the task writes it, the caller reads it after the
// done signal.
struct Result {
  std::int64_t Counter = 0;         // attempts made
  std::int64_t SuccessCounter = 0;  // attempts that connected
  std::shared_ptr<const access::Target> Target;
  base::Duration MinDuration = 0;  // shortest successful attempt
  base::Duration MaxDuration = 0;  // longest successful attempt
  base::Duration TotalDuration = 0;

  // TotalDuration / SuccessCounter, or 0 when nothing connected.
  base::Duration Avg() const;
};

// A hand-over without capacity: send() returns only once receive() has taken
// the signal, and whatever the sender wrote before send() is visible to the
// receiver after receive().
class DoneSignal {
 public:
  void send();
  void receive();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool sent_ = false;
  bool received_ = false;
};

// The caller's end of a started probe. wait() takes the done signal and then
// joins the task; the destructor does so if nobody did, so a task is never
// left behind.
class RunningProbe {
 public:
  RunningProbe() = default;  // nothing running: wait() returns at once
  RunningProbe(std::shared_ptr<DoneSignal> done, std::thread task);
  RunningProbe(RunningProbe&& other) = default;
  RunningProbe& operator=(RunningProbe&&) = delete;
  ~RunningProbe();

  void wait();

 private:
  std::shared_ptr<DoneSignal> done_;
  std::thread task_;
};

// One probe run. Copies share the target, the done signal and the tally.
struct TCPing {
  std::shared_ptr<const access::Target> target;
  std::shared_ptr<DoneSignal> done;
  std::shared_ptr<access::Result> result;

  // Sets the target and a fresh tally that refers to it.
  void SetTarget(access::Target t);
  // Starts the background task on a copy of this value and returns at once.
  // Without a target, or when no thread can be started, nothing runs and the
  // tally stays empty.
  [[nodiscard]] RunningProbe Start() const;
  // Sends the one done signal; returns once the caller has taken it.
  void Stop() const;
  // One timed connect-and-close attempt: its duration, or why it failed.
  base::Result<base::Duration> ping() const;
};

// A probe with a new done signal and no target.
TCPing NewTCPing();

// Five paced TCP connects to host:port; the average connect time of those that
// succeeded in whole milliseconds, or 0 when none did.
std::int64_t tcpingCheck(const std::string& host, std::int64_t port);

// "host:port", with an IPv6 literal host in square brackets.
std::string joinHostPort(const std::string& host, std::int64_t port);

// When the paced task takes its next step. Beats fall at timerStart + k *
// interval (k >= 1) and at most one waits pending: if a beat fell after the
// step taken at `lastTaken`, the task goes on as soon as it is ready at
// `readyAt`, else it waits for the first beat after `lastTaken`.
base::Duration nextStepTime(base::Duration timerStart, base::Duration interval,
                            base::Duration lastTaken, base::Duration readyAt);

}  // namespace vexa::access
