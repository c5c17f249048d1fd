#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/logger.h"
#include "base/timing.h"

// One rsync run through the shell, and the text logged before a restart.
namespace vexa::launch {

// How one run of the rsync line ended.
struct RsyncRun {
  int status = 0;      // 0 for success, else as runChild reports it
  int stopSignal = 0;  // an ending signal that came during the run, else 0
  base::Duration lasted = 0;

  bool succeeded() const { return status == 0; }
};

// The shell the rsync line is handed to, found on PATH.
inline constexpr const char* kRsyncShell = "sh";

// Runs `sh -c "exec commandLine"` with the terminal attached and waits.
// Unless it exited with 0, the reason is logged under "msg".
RsyncRun RsyncCommandMonitor(const base::Logger& logger, const std::string& commandLine);

// Why a failed run must not be restarted, as the text logged before giving
// up; nothing when a restart may help. A restart cannot help when the shell
// or rsync cannot be found (127) or started (126), or when rsync refuses its
// own command line (its syntax or usage status, 1): the next run would be
// the same line on the same machine.
std::optional<std::string> restartCannotHelp(int status);

// The pause before each restart. The first restart of a streak of failures
// comes at once; after that each run that failed within kLastingRun waits
// kFirstPause, then twice as long each time, up to kLongestPause. A run that
// lasted kLastingRun or longer before it failed starts a new streak, so its
// restart is immediate again.
class RestartPacing {
 public:
  static constexpr base::Duration kSecond = 1000 * base::kMillisecond;
  static constexpr base::Duration kFirstPause = kSecond;
  static constexpr base::Duration kLongestPause = 30 * kSecond;
  static constexpr base::Duration kLastingRun = 30 * kSecond;

  // The pause before restarting after a run that failed after `lasted`.
  base::Duration pauseAfter(base::Duration lasted);

 private:
  int streak_ = 0;  // failed runs since the last lasting one, this one included
};

// A point in time as "2006-01-02 15:04:05.123 -0700 MST m=+1.500000000": local
// date and time (fraction only when not zero, trailing zeros dropped), zone
// offset and abbreviation, then `sinceStart` in seconds with nine digits.
std::string formatTimePoint(std::chrono::system_clock::time_point when,
                            std::chrono::nanoseconds sinceStart);

// "rsync restart at: " and the current time in the form above, measured
// against the moment the program was loaded.
std::string rsyncRestartText();

}  // namespace vexa::launch
