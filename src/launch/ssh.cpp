#include "launch/ssh.h"

#include "launch/destinations.h"

namespace vexa::launch {

base::Result<sshCommand> newSSHCommand(const SshRequest& request) {
  ResolvedDestination resolved = resolveAlias(request.destination, AddressSyntax::Ssh);
  if (!usableAccount(resolved.User) || resolved.Host.empty()) {
    return base::fail(
        "Syntext error, please check your input user name and centername.\neg: vexa_cloud ssh "
        "user1@cs\n");
  }
  sshCommand command;
  command.User = resolved.User;
  command.Host = resolved.Host;
  command.sshOptions = request.common;
  command.sshOptions.identity = chooseIdentityFile(request.common.identity, resolved.IdentityFile);
  command.X11Forward = request.x11;
  command.Command = request.command;
  return command;
}

std::vector<std::string> sshCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = commonSshOptions();
  // No brackets even for an IPv6 address: ssh reads user@host, not a URI.
  args.push_back(User + "@" + tunnel.IP);
  args.insert(args.end(), {"-p", std::to_string(tunnel.Port)});
  args.insert(args.end(), {"-i", sshOptions.identity});
  if (X11Forward) args.push_back("-X");
  if (sshOptions.debug) args.push_back("-vvv");
  // ssh goes on reading options after the destination up to the first word
  // that is none, so a command word such as "-oProxyCommand=..." would run
  // here instead of on the center.
  if (!Command.empty() && Command.front().starts_with('-')) args.push_back("--");
  args.insert(args.end(), Command.begin(), Command.end());
  return args;
}

LaunchPlan sshCommand::Plan() const {
  return programPlan({Host, kOperateTerminal, User, sshOptions.ipv6, sshOptions.select}, "ssh",
                     *this);
}

base::Result<LaunchPlan> planLaunch(const SshRequest& request) {
  return planOf(newSSHCommand(request));
}

}  // namespace vexa::launch
