#include "launch/rsync_monitor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "launch/process_runner.h"

namespace vexa::launch {

namespace {

// Taken while the program is loaded, so the monotonic reading of the restart
// line counts from the start of the process rather than from first use.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// rsync's own status for a syntax or usage error.
constexpr int kRsyncSyntaxStatus = 1;

// Nine digits with the trailing zeros dropped; empty for zero.
std::string trimmedFraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
  std::string text = digits;
  while (text.back() == '0')
    text.pop_back();
  return "." + text;
}

}  // namespace

std::string formatTimePoint(std::chrono::system_clock::time_point when,
                            std::chrono::nanoseconds sinceStart) {
  std::int64_t total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Floor division, so that a moment before the epoch still has a fraction
  // between zero and one second.
  std::int64_t seconds = total / kNanosPerSecond;
  std::int64_t nanos = total % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  std::time_t wall = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&wall, &local);

  long offsetMinutes = local.tm_gmtoff / 60;
  char sign = offsetMinutes < 0 ? '-' : '+';
  if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;

  std::int64_t monotonic = sinceStart.count();
  char monotonicSign = monotonic < 0 ? '-' : '+';
  if (monotonic < 0) monotonic = -monotonic;

  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  char tail[96];
  std::snprintf(tail, sizeof tail, " %c%02ld%02ld %s m=%c%lld.%09lld", sign, offsetMinutes / 60,
                offsetMinutes % 60, local.tm_zone != nullptr ? local.tm_zone : "", monotonicSign,
                static_cast<long long>(monotonic / kNanosPerSecond),
                static_cast<long long>(monotonic % kNanosPerSecond));
  return head + trimmedFraction(nanos) + tail;
}

std::string rsyncRestartText() {
  auto sinceStart = std::chrono::steady_clock::now() - processStart;
  return "rsync restart at: " +
         formatTimePoint(std::chrono::system_clock::now(),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart));
}

RsyncRun RsyncCommandMonitor(const base::Logger& logger, const std::string& commandLine) {
  const base::Duration start = base::monotonicNow();
  base::Result<std::string> shell = lookPath(kRsyncShell);
  if (!shell) {
    logger.Msg(shell.error().message);
    return {kStatusNotFound, 0, base::monotonicNow() - start};
  }
  // The shell hands its place to rsync rather than waiting for it as a child,
  // so that a SIGTERM or SIGHUP handed on to the shell reaches rsync itself
  // instead of leaving it running without us.
  ChildOutcome outcome = runChild(*shell, {"-c", "exec " + commandLine});
  if (outcome.failure) logger.Msg(*outcome.failure);
  return {outcome.status, outcome.stopSignal, base::monotonicNow() - start};
}

std::optional<std::string> restartCannotHelp(int status) {
  switch (status) {
    case kStatusNotFound:
      return "rsync not restarted: the shell or rsync cannot be found";
    case kStatusCannotStart:
      return "rsync not restarted: the shell or rsync cannot be started";
    case kRsyncSyntaxStatus:
      return "rsync not restarted: rsync refused its command line";
    default:
      return std::nullopt;
  }
}

base::Duration RestartPacing::pauseAfter(base::Duration lasted) {
  // Capped so that a loop that never succeeds cannot overflow the count.
  streak_ = lasted >= kLastingRun ? 1 : std::min(streak_ + 1, 64);
  if (streak_ == 1) return 0;
  base::Duration pause = kFirstPause;
  for (int i = 2; i < streak_ && pause < kLongestPause; ++i)
    pause *= 2;
  return std::min(pause, kLongestPause);
}

}  // namespace vexa::launch
