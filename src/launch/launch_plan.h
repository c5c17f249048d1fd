#pragma once

#include <functional>
#include <string>
#include <vector>

#include "access/records.h"
#include "access/terminal_dialogue.h"
#include "base/result.h"
#include "launch/requests.h"

// What a tool asks of a launch before any tunnel exists: the route, and how
// its program is started over the tunnel once that is known. Carrying a plan
// out is launch_sequence.h's.
namespace vexa::launch {

// The access query's operate values.
inline constexpr const char* kOperateTerminal = "putty";
inline constexpr const char* kOperateTransfer = "WinScp";

// What the access query needs to know.
struct TunnelRequest {
  std::string host;     // center name as typed or configured
  std::string operate;  // kOperateTerminal or kOperateTransfer
  std::string user;
  bool ipv6 = false;
  bool select = false;
  // Where the center table and the relay dialogue go.
  access::Terminal terminal = access::standardTerminal();
  // Whether whoever the launch is for still wants it, asked before the
  // tunnel query and before the ticket: an error ends the launch there, with
  // nothing of the tunnel spent. Empty: always.
  std::function<base::Status()> stillWanted{};
};

// The route of a launcher's request to `host` for `user`.
TunnelRequest routeFor(const std::string& host, const char* operate, const std::string& user,
                       const CommonOptions& common);

// How a started program is run.
enum class RunPolicy {
  Once,
  // Through the shell, and again after a failure that a restart may cure,
  // over the same tunnel without a new query or ticket (rsync).
  RestartUntilSuccess,
};

struct ProgramStart {
  std::string program;
  std::vector<std::string> arguments;  // without the program itself
  RunPolicy runs = RunPolicy::Once;

  bool operator==(const ProgramStart&) const = default;
};

// The program to start over the tunnel, or why the launcher refuses to start
// one now that the tunnel is known (the refusal ends the launch before the
// ticket, which is never sent for it).
using StartOverTunnel = std::function<base::Result<ProgramStart>(const access::VPN& tunnel)>;

struct LaunchPlan {
  TunnelRequest route;
  // Called once the tunnel is known, before the ticket goes out, so that the
  // ticket comes immediately before the start.
  StartOverTunnel start;
  // The program `start` names and how it is run, known before any tunnel:
  // a launch looks it up on PATH before anything goes over the network.
  std::string program;
  RunPolicy runs = RunPolicy::Once;
};

// The program and its arguments as one shell line, each argument in the
// single-quote form.
std::string shellLine(const ProgramStart& start);

// "%s@[%s]:%s" when the launch asked for IPv6 relays or the address is an
// IPv6 literal, else "%s@%s:%s".
std::string remoteOperand(const std::string& user, const std::string& address,
                          const std::string& path, bool ipv6Only);

// The six option words that keep OpenSSH from verifying or recording the
// tunnel's host key and from offering keys other than the given one.
const std::vector<std::string>& commonSshOptions();

// `leading`, then the six common option words.
std::vector<std::string> withCommonSshOptions(std::vector<std::string> leading);

}  // namespace vexa::launch
