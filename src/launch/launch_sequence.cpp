#include "launch/launch_sequence.h"

#include <cstdio>
#include <utility>

#include "access/knop.h"
#include "access/relay_choice.h"
#include "access/vpn_query.h"
#include "base/endpoints.h"
#include "base/text.h"
#include "launch/process_runner.h"

namespace vexa::launch {

std::optional<Tunnel> openTunnel(const base::Logger& logger, const TunnelRequest& request) {
  base::Result<access::CenterKnop> center = access::centerKnops.getCenterKnop(request.host);
  if (!center) {
    logger.Msg(center.error().message);
    std::string help = "please input supercomputing center name:\n";
    help += access::showCenterList(access::clusters);
    help += '\n';
    std::fwrite(help.data(), 1, help.size(), stdout);
    std::fflush(stdout);
    return std::nullopt;
  }

  access::queryVPN query = access::newQueryVPN(base::accessBaseURL(), center->name, request.operate,
                                               request.user, request.ipv6, request.select);
  // The ticket's connection is set up while the relay node is chosen, which
  // leaves the processor to the route query before and costs the ticket no
  // handshake later; only the ticket itself waits until it is due.
  std::shared_ptr<access::HeldPost> knopConnection;
  if (center->knop)
    query.whileChoosing = [&knopConnection] { knopConnection = access::openKnopConnection(); };
  base::Result<access::VPN> vpn = query.GetVpnInfo();
  if (!vpn) {
    // Leaving the relay prompt is the user's own choice: nothing to report.
    if (!access::isQuitAtPrompt(vpn.error())) logger.Msg(vpn.error().message);
    return std::nullopt;
  }
  return Tunnel{*center, *vpn, std::move(knopConnection)};
}

bool announceTunnel(const base::Logger& logger, const Tunnel& tunnel) {
  if (!tunnel.center.knop) return true;
  base::Result<int> answer =
      access::VexaKonp(access::knopTicket(tunnel.vpn), tunnel.knopConnection.get());
  if (!answer) {
    logger.Msg(answer.error().message);
    return false;
  }
  return true;
}

int launchProgram(const base::Logger& logger, const TunnelRequest& request,
                  const std::string& program,
                  const std::function<std::vector<std::string>(const access::VPN&)>& arguments) {
  return launchThen(logger, request, [&](const access::VPN& vpn) -> FinalStep {
    return [&logger, &program, args = arguments(vpn)] { return cmdRun(logger, program, args); };
  });
}

int launchThen(const base::Logger& logger, const TunnelRequest& request,
               const std::function<FinalStep(const access::VPN&)>& prepare) {
  std::optional<Tunnel> tunnel = openTunnel(logger, request);
  if (!tunnel) return kStatusLaunchFailed;
  // Complete before the ticket goes out: the ticket is sent immediately
  // before the start.
  FinalStep step = prepare(tunnel->vpn);
  if (!announceTunnel(logger, *tunnel)) return kStatusLaunchFailed;
  return step();
}

std::string remoteOperand(const std::string& user, const std::string& address,
                          const std::string& path, bool ipv6Only) {
  // An IPv6 literal needs its brackets whatever the flags: without them the
  // tools split the host at its first colon.
  if (ipv6Only || base::contains(address, ':')) return user + "@[" + address + "]:" + path;
  return user + "@" + address + ":" + path;
}

const std::vector<std::string>& commonSshOptions() {
  static const std::vector<std::string> words = {"-o", "StrictHostKeyChecking=no",
                                                 "-o", "UserKnownHostsFile=/dev/null",
                                                 "-o", "IdentitiesOnly=yes"};
  return words;
}

}  // namespace vexa::launch
