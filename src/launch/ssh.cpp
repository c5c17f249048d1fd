#include "launch/ssh.h"

#include "launch/destinations.h"
#include "launch/launch_sequence.h"

namespace vexa::launch {

base::Result<sshCommand> newSSHCommand(base::Logger logger, std::string destination,
                                       std::string identity, bool isSelect, bool ipv6, bool x11,
                                       bool debug, std::vector<std::string> args) {
  ResolvedDestination resolved = resolveAlias(destination, AddressSyntax::Ssh);
  if (!usableAccount(resolved.User) || resolved.Host.empty()) {
    return base::fail(
        "Syntext error, please check your input user name and centername.\neg: vexa_cloud ssh "
        "user1@cs\n");
  }
  sshCommand command;
  command.ProgName = "ssh";
  command.User = resolved.User;
  command.Host = resolved.Host;
  command.sshOptions.Select = isSelect;
  command.sshOptions.Ipv6Only = ipv6;
  command.sshOptions.X11Forward = x11;
  command.sshOptions.Verbose = debug;
  command.sshOptions.IdentityFile = chooseIdentityFile(identity, resolved.IdentityFile);
  command.sshOptions.Options = commonSshOptions();
  command.Command = std::move(args);
  command.Logger = std::move(logger);
  return command;
}

std::vector<std::string> sshCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = sshOptions.Options;
  // No brackets even for an IPv6 address: ssh reads user@host, not a URI.
  args.push_back(User + "@" + tunnel.IP);
  args.insert(args.end(), {"-p", std::to_string(tunnel.Port)});
  args.insert(args.end(), {"-i", sshOptions.IdentityFile});
  if (sshOptions.X11Forward) args.push_back("-X");
  if (sshOptions.Verbose) args.push_back("-vvv");
  args.insert(args.end(), Command.begin(), Command.end());
  return args;
}

int sshCommand::Run() {
  return launchProgram(Logger,
                       {Host, kOperateTerminal, User, sshOptions.Ipv6Only, sshOptions.Select},
                       ProgName, [this](const access::VPN& tunnel) { return Arguments(tunnel); });
}

}  // namespace vexa::launch
