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
namespace vexa::launch {

// Returns 0 once the destination's shared login runs: at once when it ran
// already, else after a login through the user's own ssh. Runs of the same
// destination at the same time wait for each other (a lock per shared login
// in the state folder), so they make one login between them. A failure is
// one line on standard error, beside whatever ssh says; the status is 1, or
// ssh's own when its login failed.
int runOpen(const OpenRequest& request);

}  // namespace vexa::launch
