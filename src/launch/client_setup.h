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

  bool operator==(const ClientSetupRequest&) const = default;
};

// Returns the process status: 0 with the Include line on standard output, or
// 1 with one line on standard error naming what failed.
int runClientSetup(const ClientSetupRequest& request);

}  // namespace vexa::launch
