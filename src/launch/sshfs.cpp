#include "launch/sshfs.h"

#include "launch/launch_sequence.h"
#include "launch/process_runner.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {

const char* const sshfsSyntaxError =
    "Syntax error: user, center or file is empty\n"
    "\t\teg.\\n vexa_cloud sshfs user@center:/home/file1 mountpoint \\n";

base::Result<sshfsCommand> newSshfsCommand(base::Logger logger, std::string identity, bool ipv6,
                                           bool isSelect, bool debug,
                                           std::vector<std::string> args) {
  std::optional<TransferOperands> operands = analyseTransferOperands(args, identity);
  if (!operands) return base::fail(sshfsSyntaxError);
  sshfsCommand command;
  command.ProgName = "sshfs";
  command.sshfsOptions.Options = {"-C"};
  const std::vector<std::string>& common = commonSshOptions();
  command.sshfsOptions.Options.insert(command.sshfsOptions.Options.end(), common.begin(),
                                      common.end());
  fillTransferRecord(command, command.sshfsOptions, std::move(*operands), isSelect, ipv6, debug,
                     std::move(logger));
  return command;
}

std::vector<std::string> sshfsCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = sshfsOptions.Options;
  if (sshfsOptions.Verbose) args.push_back("-vvv");
  args.insert(args.end(), {"-o", "IdentityFile=" + sshfsOptions.IdentityFile});
  args.insert(args.end(), {"-p", std::to_string(tunnel.Port)});
  args.push_back(remoteOperand(User, tunnel.IP, RemotePath, sshfsOptions.Ipv6Only));
  // Only the mount point follows; a third operand was never kept.
  for (const std::string& name : FileArgs)
    args.push_back(localOperand(name));
  return args;
}

int sshfsCommand::Run() {
  std::optional<Tunnel> tunnel = openTunnel(
      Logger, {Host, kOperateTransfer, User, sshfsOptions.Ipv6Only, sshfsOptions.Select});
  if (!tunnel) return kStatusLaunchFailed;
  // Only a remote directory can be mounted; the refusal comes after the
  // tunnel query and before the knop ticket, which is never sent for it.
  if (IsUpload) {
    Logger.Err(sshfsSyntaxError);
    return kStatusLaunchFailed;
  }
  std::vector<std::string> args = Arguments(tunnel->vpn);
  if (!announceTunnel(Logger, *tunnel)) return kStatusLaunchFailed;
  return cmdRun(Logger, ProgName, args);
}

}  // namespace vexa::launch
