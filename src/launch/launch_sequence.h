#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/catalog.h"
#include "access/http_client.h"
#include "access/records.h"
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
};

// Catalog lookup, then the tunnel query for the entry's display name. On a
// failure the reason is logged (an unknown center also gets the prompt and
// the center table on standard output) and nothing is returned.
std::optional<Tunnel> openTunnel(const base::Logger& logger, const TunnelRequest& request);

// Sends the knop ticket for the tunnel when its center requires one; false
// (with the error logged) when the endpoint did not accept it.
bool announceTunnel(const base::Logger& logger, const Tunnel& tunnel);

// What a launch does once the ticket is accepted; returns the process status.
using FinalStep = std::function<int()>;

// The launch up to and including the ticket, then its final step: the
// tunnel, `prepare` (which readies everything the step needs, before the
// ticket goes out), the ticket, the step. Returns kStatusLaunchFailed when
// it ends before the step.
int launchThen(const base::Logger& logger, const TunnelRequest& request,
               const std::function<FinalStep(const access::VPN&)>& prepare);

// The whole launch for a program that cmdRun starts: tunnel, the argument
// vector built by `arguments` for it, knop ticket, start. Returns the process
// status: kStatusLaunchFailed before the start, else the program's outcome.
int launchProgram(const base::Logger& logger, const TunnelRequest& request,
                  const std::string& program,
                  const std::function<std::vector<std::string>(const access::VPN&)>& arguments);

// "%s@[%s]:%s" when the launch asked for IPv6 relays or the address is an
// IPv6 literal, else "%s@%s:%s".
std::string remoteOperand(const std::string& user, const std::string& address,
                          const std::string& path, bool ipv6Only);

// The six option words that keep OpenSSH from verifying or recording the
// tunnel's host key and from offering keys other than the given one.
const std::vector<std::string>& commonSshOptions();

}  // namespace vexa::launch
