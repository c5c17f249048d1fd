#pragma once

#include <string>

// The `config` command: the generated ssh configuration written, its Include
// line shown, and with `install` put into the user's ~/.ssh/config.
namespace vexa::launch {

struct ClientSetupRequest {
  std::string user{};
  std::string identity{};
  std::string unpinned{};  // comma-separated centers, or "all"
  bool install = false;
  bool reset = false;  // the options of the last run are not kept
  // The global switches, which reach every command; config has no use for
  // them, and refuses them rather than pass them over.
  bool select = false;
  bool debug = false;

  bool operator==(const ClientSetupRequest&) const = default;
};

// Writes the file with the options given, and, for each one not given, the
// value the file's last run was given (unless `reset`). Returns the process
// status: 0 with the Include line on standard output and any note on
// standard error, or 1 with one line on standard error naming what failed.
int runClientSetup(const ClientSetupRequest& request);

}  // namespace vexa::launch
