#include "launch/sftp.h"

#include "launch/destinations.h"
#include "launch/launch_sequence.h"

namespace vexa::launch {

base::Result<sftpCommand> newSftpCommand(base::Logger logger, std::string identity,
                                         std::string batchfile, bool ipv6, bool isSelect,
                                         bool debug, std::vector<std::string> args) {
  // The front end always passes a destination; further ones are ignored.
  std::string rmachine = args.empty() ? std::string() : args.front();
  ResolvedDestination resolved = resolveAlias(rmachine, AddressSyntax::Sftp);
  if (!usableAccount(resolved.User) || resolved.Host.empty()) {
    return base::fail(
        "Syntext error, please check your input user name and centername.\neg: vexa_cloud sftp "
        "user1@cs\n");
  }
  sftpCommand command;
  command.ProgName = "sftp";
  command.User = resolved.User;
  command.Host = resolved.Host;
  command.sftpOptions.Select = isSelect;
  command.sftpOptions.Ipv6Only = ipv6;
  command.sftpOptions.Verbose = debug;
  command.sftpOptions.BatchFile = std::move(batchfile);
  command.sftpOptions.IdentityFile = chooseIdentityFile(identity, resolved.IdentityFile);
  command.sftpOptions.Options = commonSshOptions();
  command.RemotePath = resolved.RemotePath;
  command.Logger = std::move(logger);
  return command;
}

std::vector<std::string> sftpCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = sftpOptions.Options;
  args.insert(args.end(), {"-P", std::to_string(tunnel.Port)});
  if (!sftpOptions.BatchFile.empty()) args.insert(args.end(), {"-b", sftpOptions.BatchFile});
  args.insert(args.end(), {"-i", sftpOptions.IdentityFile});
  if (sftpOptions.Verbose) args.push_back("-vvv");
  args.push_back(remoteOperand(User, tunnel.IP, RemotePath, sftpOptions.Ipv6Only));
  return args;
}

int sftpCommand::Run() {
  return launchProgram(Logger,
                       {Host, kOperateTerminal, User, sftpOptions.Ipv6Only, sftpOptions.Select},
                       ProgName, [this](const access::VPN& tunnel) { return Arguments(tunnel); });
}

}  // namespace vexa::launch
