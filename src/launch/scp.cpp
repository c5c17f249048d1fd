#include "launch/scp.h"

#include <string>
#include <utility>
#include <vector>

#include "launch/transfer_operands.h"

namespace vexa::launch {

const char* const scpSyntaxError =
    "Syntax error: user, center or file is empty\n"
    "\t\teg. download file:\\n vexa_cloud scp user@center:/home/file1 file2 \\n\n"
    "\t\teg. upload file:\\n vexa_cloud scp file1 user@center:/home/file2 \\n";

base::Result<LaunchPlan> newScpCommand(const ScpRequest& request) {
  base::Result<TransferOperands> operands =
      readTransferOperands(request.operands, request.common.identity, scpSyntaxError);
  if (!operands) return std::unexpected(std::move(operands.error()));
  return LaunchPlan{routeFor(operands->Host, kOperateTransfer, operands->User, request.common),
                    [Operands = std::move(*operands), common = request.common](
                        const access::VPN& tunnel) -> base::Result<ProgramStart> {
                      // Compression and recursive copy are always on.
                      std::vector<std::string> args = withCommonSshOptions({"-C", "-r"});
                      if (common.debug) args.push_back("-vvv");
                      args.insert(args.end(), {"-i", Operands.IdentityFile});
                      std::string remote =
                          remoteOperand(Operands.User, tunnel.IP, Operands.RemotePath, common.ipv6);
                      args.insert(args.end(), {"-P", std::to_string(tunnel.Port)});
                      appendTransferOperands(args, Operands.FileArgs, remote, Operands.IsUpload);
                      return ProgramStart{"scp", std::move(args)};
                    },
                    "scp"};
}

}  // namespace vexa::launch
