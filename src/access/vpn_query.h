#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "access/records.h"
#include "access/terminal_dialogue.h"
#include "base/result.h"

namespace vexa::access {

// Measures one relay node: average connect time in whole milliseconds, 0 when
// nothing answered. tcpingCheck in production; tests put in chosen results.
using ProbeFunction = std::function<std::int64_t(const std::string& host, std::int64_t port)>;

// The parameters of one access query.
struct queryVPN {
  std::string baseURL;
  std::string center;
  std::string operate;
  std::string account;
  std::string progVersion;
  bool isIPv6 = false;
  bool isChoices = false;
  ProbeFunction probe;  // empty means tcpingCheck
  // Started once the route answer has nodes to choose from, before they are
  // probed: work for the time the choice takes.
  std::function<void()> whileChoosing;
  // Asked once the node is chosen, before the tunnel query: an error ends the
  // query with it, the tunnel not fetched.
  std::function<base::Status()> beforeTunnelQuery{};
  Terminal terminal = standardTerminal();  // where the relay dialogue takes place

  // Route query, link filter, probing and choice, tunnel query.
  base::Result<VPN> GetVpnInfo() const;
};

queryVPN newQueryVPN(std::string url, std::string center, std::string operate, std::string user,
                     bool ipv6, bool isSelect);

// "DORUZUZUV %s" with the build's version.
std::string VersionUserAgentString();
// "%s on %s/%s": version text, "os;arch" of the build, account.
std::string GeneralUserAgent(const std::string& progVersion, const std::string& sshAccount);

// The two request URLs. The account is sent as a percent-encoded query value
// and the center as a percent-encoded path segment, so neither can change the
// request; unreserved characters (letters, digits, - . _ ~) stay as they are.
std::string routeQueryURL(const queryVPN& query);
std::string tunnelQueryURL(const std::string& baseURL, std::int64_t tunnelId);

base::Result<RoutesClient> GetRoutes(const std::string& userAgent, const std::string& url);
// A tunnel answer that checkTunnel refuses is an error of this query.
base::Result<VPN> getVpnInfo(const std::string& userAgent, const std::string& url);

}  // namespace vexa::access
