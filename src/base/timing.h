#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

namespace vexa::base {

// A span of time as a signed count of nanoseconds.
using Duration = std::int64_t;

inline constexpr Duration kMillisecond = 1'000'000;

// A deadline on the monotonic clock that never comes.
inline constexpr Duration kNoDeadline = std::numeric_limits<Duration>::max();

// Nanoseconds on the monotonic clock; only differences mean anything.
inline Duration monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `f` and returns the time it took together with its value. The
// monotonic clock is read so that a step of the wall clock in between cannot
// turn into a negative or huge duration.
template <class F>
std::pair<Duration, std::invoke_result_t<F&>> timeIt(F&& f) {
  const Duration start = monotonicNow();
  auto value = std::invoke(f);
  return {monotonicNow() - start, std::move(value)};
}

}  // namespace vexa::base
