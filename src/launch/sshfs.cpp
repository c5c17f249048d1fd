#include "launch/sshfs.h"

#include <string>
#include <utility>
#include <vector>

#include "launch/ssh_word.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {
namespace {

// The key file as the value of sshfs's "-o IdentityFile=". The value is read
// twice: sshfs splits its option list at commas (a backslash keeps the next
// character as it is), then hands "-oIdentityFile=VALUE" to ssh, which splits
// VALUE into words as it does a configuration line. Unescaped, a key path
// holding ",ssh_command=PROG" would make sshfs run PROG in place of ssh.
std::string identityOptionValue(const std::string& path) {
  // Ordinary paths stay as they are; one ssh would split is quoted.
  const std::string word =
      path.find_first_of(" \t\"'\\#") != std::string::npos ? sshQuotedWord(path) : path;
  std::string value;
  for (char c : word) {
    if (c == ',' || c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

const char* const sshfsSyntaxError =
    "Syntax error: user, center or file is empty\n"
    "\t\teg.\\n vexa_cloud sshfs user@center:/home/file1 mountpoint \\n";

base::Result<LaunchPlan> newSshfsCommand(const SshfsRequest& request) {
  base::Result<TransferOperands> operands =
      readTransferOperands(request.operands, request.common.identity, sshfsSyntaxError);
  if (!operands) return std::unexpected(std::move(operands.error()));
  return LaunchPlan{
      routeFor(operands->Host, kOperateTransfer, operands->User, request.common),
      [Operands = std::move(*operands),
       common = request.common](const access::VPN& tunnel) -> base::Result<ProgramStart> {
        // The refusal comes after the tunnel query and before the knop
        // ticket, which is never sent for it.
        if (Operands.IsUpload) return base::fail(sshfsSyntaxError);
        std::vector<std::string> args = withCommonSshOptions({"-C"});
        if (common.debug) args.push_back("-vvv");
        args.insert(args.end(),
                    {"-o", "IdentityFile=" + identityOptionValue(Operands.IdentityFile)});
        args.insert(args.end(), {"-p", std::to_string(tunnel.Port)});
        args.push_back(remoteOperand(Operands.User, tunnel.IP, Operands.RemotePath, common.ipv6));
        // Only the mount point follows.
        for (const std::string& name : Operands.FileArgs)
          args.push_back(localOperand(name));
        return ProgramStart{"sshfs", std::move(args)};
      },
      "sshfs"};
}

}  // namespace vexa::launch
