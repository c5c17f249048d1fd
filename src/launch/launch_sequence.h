#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "access/catalog.h"
#include "access/http_client.h"
#include "access/records.h"
#include "access/terminal_dialogue.h"
#include "base/logger.h"

// The steps every launcher takes before its program starts: the center's
// catalog entry, the tunnel from the access service, the knop ticket.
namespace vexa::launch {

// Process status for every failure before the program starts.
inline constexpr int kStatusLaunchFailed = 1;

// The access query's operate values.
inline constexpr const char* kOperateTerminal = "putty";
inline constexpr const char* kOperateTransfer = "WinScp";

// What a launch has obtained once the tunnel is known.
struct Tunnel {
  access::CenterKnop center;
  access::VPN vpn;
  // Opened while the relay nodes were chosen, when the center needs a ticket.
  std::shared_ptr<access::HeldPost> knopConnection;
};

// What the access query needs from the launcher record.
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
  // the reason logged and nothing of the tunnel spent. Empty: always.
  std::function<base::Status()> stillWanted{};
};

// Why a launch ended before its start, as a value: each caller tells it the
// way its user sees it (the tools in their log line, the proxy in words of
// its own).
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
// Nothing is logged or shown; a failure comes back.
LaunchResult<Tunnel> openTunnel(const TunnelRequest& request,
                                const access::Catalog& catalog = access::catalog());

// Sends the knop ticket for the tunnel when its center requires one.
LaunchResult<void> announceTunnel(const Tunnel& tunnel);

// The failure as every tool reports it: one log line (under "err" for a
// refusal, none when the user left the relay prompt), and for an unknown
// center the prompt and the center table on `terminal`.
void logLaunchFailure(const base::Logger& logger, const LaunchFailure& failure,
                      const access::Terminal& terminal,
                      const access::Catalog& catalog = access::catalog());

// What a launch does once the ticket is accepted; returns the process status.
using FinalStep = std::function<int()>;

// How a started program is run.
enum class RunPolicy {
  Once,
  // Through the shell, and again after a failure that a restart may cure,
  // over the same tunnel without a new query or ticket (rsync).
  RestartUntilSuccess,
};

// A program to start once the ticket is accepted.
struct ProgramStart {
  std::string program;
  std::vector<std::string> arguments;  // without the program itself
  RunPolicy runs = RunPolicy::Once;

  bool operator==(const ProgramStart&) const = default;
};

// What ends a launch: a program, or a step of the launcher's own.
using Start = std::variant<ProgramStart, FinalStep>;

// A launch as a tool asks for it, before any tunnel exists.
struct LaunchPlan {
  TunnelRequest route;
  // Logged with the err key once the tunnel is known, ending the launch
  // before the ticket.
  std::optional<std::string> refusal;
  // Built once the tunnel is known, before the ticket goes out, so that the
  // ticket comes immediately before the start.
  std::function<Start(const access::VPN&)> start;
};

// The plan of a tool whose record builds its argument vector for the
// tunnel (Arguments): `route`, then `program` with that vector.
template <class Command>
LaunchPlan programPlan(TunnelRequest route, std::string program, Command command,
                       RunPolicy runs = RunPolicy::Once) {
  return {std::move(route), std::nullopt,
          [program = std::move(program), command = std::move(command),
           runs](const access::VPN& tunnel) -> Start {
            return ProgramStart{program, command.Arguments(tunnel), runs};
          }};
}

// The plan of a record that could be made, else why it could not.
template <class Command>
base::Result<LaunchPlan> planOf(const base::Result<Command>& command) {
  if (!command) return std::unexpected(command.error());
  return command->Plan();
}

// Carries a plan out: the tunnel, the refusal, the start built for the
// tunnel, the knop ticket, then the start. Returns the outcome of the
// program (of its last run) or of the final step, or why the launch ended
// before the start; `logger` serves the program's run.
LaunchResult<int> carryOut(const base::Logger& logger, const LaunchPlan& plan);

// carryOut for the tools: a failure before the start is logged
// (logLaunchFailure) and gives kStatusLaunchFailed.
int runPlan(const base::Logger& logger, const LaunchPlan& plan);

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

}  // namespace vexa::launch
