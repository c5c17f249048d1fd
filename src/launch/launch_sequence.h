#pragma once

#include <expected>
#include <memory>

#include "access/catalog.h"
#include "access/records.h"
#include "access/terminal_dialogue.h"
#include "base/logger.h"
#include "base/result.h"
#include "launch/launch_plan.h"

namespace vexa::access {
class HeldPost;
}

// Carrying a launch plan out. Preparing it (the center's catalog entry, the
// route query and the relay choice, the tunnel, the start built for it, the
// knop ticket) returns what was prepared or why it could not be; nothing is
// logged or shown on the way, so that each caller tells a failure its own
// way. Starting the program is the second step.
namespace vexa::launch {

// Process status for every failure before the program starts.
inline constexpr int kStatusLaunchFailed = 1;

// What a launch has obtained once the tunnel is known.
struct Tunnel {
  access::CenterKnop center;
  access::VPN vpn;
  // Opened while the relay nodes were chosen, when the center needs a ticket.
  std::shared_ptr<access::HeldPost> knopConnection;
};

// Why a launch ended before its start.
struct LaunchFailure {
  enum class Step {
    Center,     // the name is not in the catalog
    Route,      // the access query: routes, relay choice, tunnel
    Refusal,    // the launcher's own refusal, once the tunnel was known
    NotWanted,  // whoever the launch was for no longer wants it
    Ticket,     // the knop ticket
  };
  Step step = Step::Route;
  base::Error error;  // its message is the tools' log text; its kind says what failed
};

template <class T>
using LaunchResult = std::expected<T, LaunchFailure>;

// Catalog lookup, then the tunnel query for the entry's display name.
LaunchResult<Tunnel> openTunnel(const TunnelRequest& request,
                                const access::Catalog& catalog = access::catalog());

// Sends the knop ticket for the tunnel when its center requires one.
LaunchResult<void> announceTunnel(const Tunnel& tunnel);

// Everything before a tool's start: the tunnel, the start built for it (or
// the tool's refusal), whether it is still wanted, the ticket.
LaunchResult<ProgramStart> prepareLaunch(const LaunchPlan& plan,
                                         const access::Catalog& catalog = access::catalog());

// The same for a launch that starts no program (the proxy relays the
// tunnel's connection itself): the tunnel, announced by its ticket.
LaunchResult<access::VPN> prepareTunnel(const TunnelRequest& route,
                                        const access::Catalog& catalog = access::catalog());

// The failure as every tool reports it: one log line (under "err" for a
// refusal, none when the user left the relay prompt), and for an unknown
// center the prompt and the center table on `terminal`.
void logLaunchFailure(const base::Logger& logger, const LaunchFailure& failure,
                      const access::Terminal& terminal,
                      const access::Catalog& catalog = access::catalog());

// Runs the prepared program as its policy says and returns the process
// status: 0 once it has run, whatever its own status, which is logged.
int startProgram(const base::Logger& logger, const ProgramStart& start);

// A tool's launch: its program looked up on PATH, prepared, then started. A
// program that is not there is told as its start would tell it, with its
// status (kStatusNotFound), before the catalog is asked or anything goes over
// the network. A failure before the start is told from the prepared value
// (logLaunchFailure) and gives kStatusLaunchFailed.
int runPlan(const base::Logger& logger, const LaunchPlan& plan);

}  // namespace vexa::launch
