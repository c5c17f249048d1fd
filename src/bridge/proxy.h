#pragma once

#include "launch/requests.h"

// The launch for a user's own ssh client: everything up to and including the
// ticket, then the tunnel's connection handed to ssh on standard input and
// output (or passed to it whole), instead of starting a program.
namespace vexa::bridge {

// Set and not empty, it does what ProxyRequest::quiet does.
inline constexpr const char* kQuietVariable = "VEXA_CLOUD_PROXY_QUIET";

// Returns the process status: 0 once the relay ended in order or the socket
// was passed; 1, with one line on standard error, on any failure. The line
// says what failed in the user's terms; the failure is also appended, with
// the launch's own text, to the failure log (failure_log.h), which the line
// names. Standard output carries nothing but the connection's bytes (or the
// passed socket).
// Nothing is asked of the access service once ssh has gone (its ends of our
// standard input and output hung up, or our parent ended): it is checked
// before the first request, the tunnel query, the ticket and the connection.
int runProxy(const launch::ProxyRequest& request);

}  // namespace vexa::bridge
