#include "launch/scp.h"

namespace vexa::launch {

const char* const scpSyntaxError =
    "Syntax error: user, center or file is empty\n"
    "\t\teg. download file:\\n vexa_cloud scp user@center:/home/file1 file2 \\n\n"
    "\t\teg. upload file:\\n vexa_cloud scp file1 user@center:/home/file2 \\n";

base::Result<scpCommand> newScpCommand(const ScpRequest& request) {
  std::optional<TransferOperands> operands =
      analyseTransferOperands(request.operands, request.common.identity);
  if (!operands) return base::fail(scpSyntaxError);
  scpCommand command;
  command.scpOptions = request.common;
  command.scpOptions.identity = operands->IdentityFile;
  command.Operands = std::move(*operands);
  return command;
}

std::vector<std::string> scpCommand::Arguments(const access::VPN& tunnel) const {
  // Compression and recursive copy are always on.
  std::vector<std::string> args = {"-C", "-r"};
  const std::vector<std::string>& common = commonSshOptions();
  args.insert(args.end(), common.begin(), common.end());
  if (scpOptions.debug) args.push_back("-vvv");
  args.insert(args.end(), {"-i", scpOptions.identity});
  std::string remote =
      remoteOperand(Operands.User, tunnel.IP, Operands.RemotePath, scpOptions.ipv6);
  args.insert(args.end(), {"-P", std::to_string(tunnel.Port)});
  appendTransferOperands(args, Operands.FileArgs, remote, Operands.IsUpload);
  return args;
}

LaunchPlan scpCommand::Plan() const {
  return programPlan(
      {Operands.Host, kOperateTransfer, Operands.User, scpOptions.ipv6, scpOptions.select}, "scp",
      *this);
}

base::Result<LaunchPlan> planLaunch(const ScpRequest& request) {
  return planOf(newScpCommand(request));
}

}  // namespace vexa::launch
