#include "launch/sftp.h"

#include <string>
#include <vector>

#include "launch/destinations.h"

namespace vexa::launch {

base::Result<LaunchPlan> newSftpCommand(const SftpRequest& request) {
  // The front end always passes a destination; further ones are ignored.
  std::string rmachine =
      request.destinations.empty() ? std::string() : request.destinations.front();
  ResolvedDestination resolved = resolveAlias(rmachine, AddressSyntax::Sftp);
  if (!usableAccount(resolved.User) || resolved.Host.empty()) {
    return base::fail(
        "Syntext error, please check your input user name and centername.\neg: vexa_cloud sftp "
        "user1@cs\n");
  }
  std::string identity = chooseIdentityFile(request.common.identity, resolved.IdentityFile);
  return LaunchPlan{
      routeFor(resolved.Host, kOperateTerminal, resolved.User, request.common),
      [User = resolved.User, RemotePath = resolved.RemotePath, IdentityFile = std::move(identity),
       BatchFile = request.batchFile,
       common = request.common](const access::VPN& tunnel) -> base::Result<ProgramStart> {
        std::vector<std::string> args = commonSshOptions();
        args.insert(args.end(), {"-P", std::to_string(tunnel.Port)});
        if (!BatchFile.empty()) args.insert(args.end(), {"-b", BatchFile});
        args.insert(args.end(), {"-i", IdentityFile});
        if (common.debug) args.push_back("-vvv");
        args.push_back(remoteOperand(User, tunnel.IP, RemotePath, common.ipv6));
        return ProgramStart{"sftp", std::move(args)};
      }};
}

}  // namespace vexa::launch
