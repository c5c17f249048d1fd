#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "cli/command_table.h"

namespace vexa::cli {

// A launcher that could not be built: the error the front end logs, and the
// text it then writes to standard output (rsync's examples).
struct LauncherRefusal {
  std::string message;
  std::string_view afterwards;
};

// The process status once the command ran, or why it could not start.
using CommandResult = std::expected<int, LauncherRefusal>;

// Whether the request launches a tool or the proxy: only those make requests,
// so only those have them prepared at start-up. The others end without the
// network, and some run often (the completion script at every shell start).
bool makesRequests(const Request& request);

// Runs the command whose request the parser filled. Each kind of request has
// its own runner, so a request added to the table without one does not build.
CommandResult runCommand(const Request& request, const base::Logger& logger);

}  // namespace vexa::cli
