#pragma once

#include "launch/requests.h"

// Warming up the shared login of the user's own ssh (`vexa_cloud open`).
//
// ssh decides whether a connection rides on a running shared login before it
// starts its ProxyCommand, so connections that start together while none
// runs (an editor opening a folder, a script's parallel jobs) each log in:
// each with its route query, tunnel and ticket. Handing a late one over to
// the login that won would need the center's TCP forwarding, which many
// centers refuse. Instead this waits, once, until the shared login runs;
// whatever starts after it shares that one login.
namespace vexa::bridge {

// Returns 0 once the destination's shared login runs: at once when it ran
// already, else after a login through the user's own ssh. Runs of the same
// destination at the same time wait for each other (a lock per shared login
// in the state folder), so they make one login between them. A failure is
// one line on standard error, beside whatever ssh says; the status is 1, or
// ssh's own when its login failed.
//
// With `ahead` (ssh's Match exec of a transfer alias, written by vexa_cloud
// config), the same login is started when nothing answers at that socket,
// with nothing shown and status 0 whatever became of it: ssh goes on to
// ride on it, or, when it failed, to log in on its own and say why.
int runOpen(const launch::OpenRequest& request);

// Set and not empty, `open --ahead` starts nothing. Every ssh that open
// starts has it, so that their own reading of the configuration does not
// start the login again; a user sets it for an -O command on a transfer
// alias whose shared login should not be started for it.
inline constexpr const char* kNoAheadVariable = "VEXA_CLOUD_NO_AHEAD";

}  // namespace vexa::bridge
