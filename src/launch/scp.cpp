#include "launch/scp.h"

#include "launch/launch_sequence.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {

const char* const scpSyntaxError =
    "Syntax error: user, center or file is empty\n"
    "\t\teg. download file:\\n vexa_cloud scp user@center:/home/file1 file2 \\n\n"
    "\t\teg. upload file:\\n vexa_cloud scp file1 user@center:/home/file2 \\n";

base::Result<scpCommand> newScpCommand(base::Logger logger, std::string identity, bool ipv6,
                                       bool isSelect, bool debug, std::vector<std::string> args) {
  std::optional<TransferOperands> operands = analyseTransferOperands(args, identity);
  if (!operands) return base::fail(scpSyntaxError);
  scpCommand command;
  command.ProgName = "scp";
  // Compression and recursive copy are always on.
  command.scpOptions.Options = {"-C", "-r"};
  const std::vector<std::string>& common = commonSshOptions();
  command.scpOptions.Options.insert(command.scpOptions.Options.end(), common.begin(), common.end());
  fillTransferRecord(command, command.scpOptions, std::move(*operands), isSelect, ipv6, debug,
                     std::move(logger));
  return command;
}

std::vector<std::string> scpCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = scpOptions.Options;
  if (scpOptions.Verbose) args.push_back("-vvv");
  args.insert(args.end(), {"-i", scpOptions.IdentityFile});
  std::string remote = remoteOperand(User, tunnel.IP, RemotePath, scpOptions.Ipv6Only);
  args.insert(args.end(), {"-P", std::to_string(tunnel.Port)});
  appendTransferOperands(args, FileArgs, remote, IsUpload);
  return args;
}

int scpCommand::Run() {
  return launchProgram(Logger,
                       {Host, kOperateTransfer, User, scpOptions.Ipv6Only, scpOptions.Select},
                       ProgName, [this](const access::VPN& tunnel) { return Arguments(tunnel); });
}

}  // namespace vexa::launch
