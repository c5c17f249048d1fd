#include "launch/sftp.h"

#include "launch/destinations.h"

namespace vexa::launch {

base::Result<sftpCommand> newSftpCommand(const SftpRequest& request) {
  // The front end always passes a destination; further ones are ignored.
  std::string rmachine =
      request.destinations.empty() ? std::string() : request.destinations.front();
  ResolvedDestination resolved = resolveAlias(rmachine, AddressSyntax::Sftp);
  if (!usableAccount(resolved.User) || resolved.Host.empty()) {
    return base::fail(
        "Syntext error, please check your input user name and centername.\neg: vexa_cloud sftp "
        "user1@cs\n");
  }
  sftpCommand command;
  command.User = resolved.User;
  command.Host = resolved.Host;
  command.RemotePath = resolved.RemotePath;
  command.sftpOptions = request.common;
  command.sftpOptions.identity = chooseIdentityFile(request.common.identity, resolved.IdentityFile);
  command.BatchFile = request.batchFile;
  return command;
}

std::vector<std::string> sftpCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = commonSshOptions();
  args.insert(args.end(), {"-P", std::to_string(tunnel.Port)});
  if (!BatchFile.empty()) args.insert(args.end(), {"-b", BatchFile});
  args.insert(args.end(), {"-i", sftpOptions.identity});
  if (sftpOptions.debug) args.push_back("-vvv");
  args.push_back(remoteOperand(User, tunnel.IP, RemotePath, sftpOptions.ipv6));
  return args;
}

LaunchPlan sftpCommand::Plan() const {
  return programPlan({Host, kOperateTerminal, User, sftpOptions.ipv6, sftpOptions.select}, "sftp",
                     *this);
}

base::Result<LaunchPlan> planLaunch(const SftpRequest& request) {
  return planOf(newSftpCommand(request));
}

}  // namespace vexa::launch
