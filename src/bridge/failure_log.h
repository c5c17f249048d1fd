#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "base/result.h"

// The proxy's own record of its failures, for those who never see its line:
// an editor's remote mode or a script, whose ssh gives the proxy no terminal.
// One line per failure in proxy.log of the state folder.
namespace vexa::bridge {

inline constexpr const char* kFailureLogName = "proxy.log";
inline constexpr const char* kFailureLogPreviousName = "proxy.log.1";

// Past this size the log becomes proxy.log.1 (the one before is dropped) and
// begins anew. An editor that cannot connect retries all day; two files of
// this size keep its last thousand or so failures and no more.
inline constexpr std::size_t kFailureLogLimit = 256 * 1024;

struct FailureRecord {
  std::string center;   // as ssh named it
  std::string account;  // empty when it could not be told
  std::string route;    // "login" or "transfer"
  std::string reason;   // what the proxy's line says
  std::string detail;   // the launch's own text, where it says more than `reason`
};

// The record as the log holds it: the local time, then key=value pairs
// (logfmt), on one line and inert on a terminal whatever the texts hold.
std::string failureLogLine(std::time_t when, const FailureRecord& record);

// Appends the record to the log; returns the log's path, or why it could not
// be written. Never waits for another process: should one be turning the
// log over, the line goes to where the log stood.
base::Result<std::string> logFailure(const FailureRecord& record);

}  // namespace vexa::bridge
