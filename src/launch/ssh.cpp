#include "launch/ssh.h"

#include <string>
#include <vector>

#include "launch/destinations.h"

namespace vexa::launch {

base::Result<LaunchPlan> newSSHCommand(const SshRequest& request) {
  base::Result<ResolvedDestination> login =
      resolveLogin(request.destination, AddressSyntax::Ssh, request.common.identity, "ssh");
  if (!login) return std::unexpected(std::move(login.error()));
  return LaunchPlan{
      routeFor(login->Host, kOperateTerminal, login->User, request.common),
      [User = login->User, IdentityFile = login->IdentityFile, X11Forward = request.x11,
       Verbose = request.common.debug,
       Command = request.command](const access::VPN& tunnel) -> base::Result<ProgramStart> {
        std::vector<std::string> args = commonSshOptions();
        // No brackets even for an IPv6 address: ssh reads user@host, not a URI.
        args.push_back(User + "@" + tunnel.IP);
        args.insert(args.end(), {"-p", std::to_string(tunnel.Port)});
        args.insert(args.end(), {"-i", IdentityFile});
        if (X11Forward) args.push_back("-X");
        if (Verbose) args.push_back("-vvv");
        // ssh goes on reading options after the destination up to the first
        // word that is none, so a command word such as "-oProxyCommand=..."
        // would run here instead of on the center.
        if (!Command.empty() && Command.front().starts_with('-')) args.push_back("--");
        args.insert(args.end(), Command.begin(), Command.end());
        return ProgramStart{"ssh", std::move(args)};
      },
      "ssh"};
}

}  // namespace vexa::launch
