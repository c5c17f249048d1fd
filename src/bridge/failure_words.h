#pragma once

#include <string>

#include "access/catalog.h"
#include "base/result.h"
#include "launch/launch_sequence.h"

// What a failed launch means to someone who sees nothing of it but one line
// (ssh's user, an editor, a script): what failed, in their terms, and what
// to check. The launch's own texts name the calls that failed; they go to the
// failure log, not here.
namespace vexa::bridge {

// What the launch was for.
struct LaunchContext {
  std::string center;  // as given
  std::string account;
  bool ipv6 = false;
};

// The line for a launch that ended before its start.
std::string failureInWords(const launch::LaunchFailure& failure, const LaunchContext& context,
                           const access::Catalog& catalog = access::catalog());

// The line for a tunnel that could not be connected to: no relay answered.
std::string unansweredTunnelInWords(const base::Error& error);

}  // namespace vexa::bridge
