#pragma once

#include <chrono>
#include <string>

#include "base/logger.h"

// One rsync run through the shell, and the text logged before a restart.
namespace vexa::launch {

// Runs `sh -c commandLine` with the terminal attached and waits. True when it
// exited with 0; otherwise the reason is logged under "msg" and false.
bool RsyncCommandMonitor(const base::Logger& logger, const std::string& commandLine);

// A point in time as "2006-01-02 15:04:05.123 -0700 MST m=+1.500000000": local
// date and time (fraction only when not zero, trailing zeros dropped), zone
// offset and abbreviation, then `sinceStart` in seconds with nine digits.
std::string formatTimePoint(std::chrono::system_clock::time_point when,
                            std::chrono::nanoseconds sinceStart);

// "rsync restart at: " and the current time in the form above, measured
// against the moment the program was loaded.
std::string rsyncRestartText();

}  // namespace vexa::launch
