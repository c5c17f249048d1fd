#include "launch/sftp.h"

#include <string>
#include <vector>

#include "launch/destinations.h"

namespace vexa::launch {

base::Result<LaunchPlan> newSftpCommand(const SftpRequest& request) {
  // The front end always passes a destination; further ones are ignored.
  std::string rmachine =
      request.destinations.empty() ? std::string() : request.destinations.front();
  base::Result<ResolvedDestination> login =
      resolveLogin(rmachine, AddressSyntax::Sftp, request.common.identity, "sftp");
  if (!login) return std::unexpected(std::move(login.error()));
  return LaunchPlan{
      routeFor(login->Host, kOperateTerminal, login->User, request.common),
      [User = login->User, RemotePath = login->RemotePath, IdentityFile = login->IdentityFile,
       BatchFile = request.batchFile,
       common = request.common](const access::VPN& tunnel) -> base::Result<ProgramStart> {
        std::vector<std::string> args = commonSshOptions();
        args.insert(args.end(), {"-P", std::to_string(tunnel.Port)});
        if (!BatchFile.empty()) args.insert(args.end(), {"-b", BatchFile});
        args.insert(args.end(), {"-i", IdentityFile});
        if (common.debug) args.push_back("-vvv");
        args.push_back(remoteOperand(User, tunnel.IP, RemotePath, common.ipv6));
        return ProgramStart{"sftp", std::move(args)};
      },
      "sftp"};
}

}  // namespace vexa::launch
