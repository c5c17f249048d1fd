#include "launch/rsync.h"

#include <utility>

#include "base/text.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {

const char* const rsyncSyntaxError = "Syntax error: user, center or file is empty.";

const char* const rsyncSyntaxExamples =
    "eg. download file:\n vexa_cloud rsync user@center:/home/file1 file2 \n"
    "eg. upload file:\n vexa_cloud rsync file1 user@center:/home/file2 \n";

std::vector<std::string> rsyncOptionWords(const RsyncRequest& request) {
  std::vector<std::string> words = {"-aP"};
  if (request.dryRun) words.push_back("--dry-run");
  if (request.compress) words.push_back("-z");
  if (request.deleteExtraneous) words.push_back("--delete");
  if (request.update) words.push_back("--update");
  if (request.common.debug) words.push_back("-vvv");
  if (request.timeout > 0) words.push_back("--timeout=" + std::to_string(request.timeout));
  if (!request.exclude.empty()) words.push_back("--exclude=" + request.exclude);
  return words;
}

std::string rsyncRemoteShellWord(const std::string& word) {
  bool plain = !word.empty() && word.find_first_of(" '\"\\") == std::string::npos;
  if (plain) return word;
  // rsync splits this argument itself: blanks separate words, quotes group
  // them, a doubled quote inside quotes stands for itself, and a backslash is
  // an ordinary character.
  std::string quoted = "\"";
  for (char c : word) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

base::Result<LaunchPlan> newRsyncCommand(const RsyncRequest& request) {
  // "-e", then the remote shell's words before the port.
  std::vector<std::string> sshOpts = withCommonSshOptions({"-e", "ssh"});
  if (request.common.ipv6) sshOpts.push_back("-6");
  if (request.common.debug) sshOpts.push_back("-vvv");

  base::Result<TransferOperands> operands =
      readTransferOperands(request.operands, request.common.identity, rsyncSyntaxError);
  if (!operands) return std::unexpected(std::move(operands.error()));
  sshOpts.insert(sshOpts.end(), {"-i", operands->IdentityFile});

  TunnelRequest route = routeFor(operands->Host, kOperateTransfer, operands->User, request.common);
  return LaunchPlan{
      std::move(route),
      [Options = rsyncOptionWords(request), SshOpts = std::move(sshOpts),
       Operands = std::move(*operands),
       Ipv6Only = request.common.ipv6](const access::VPN& tunnel) -> base::Result<ProgramStart> {
        // Everything after "-e" is the remote shell's command; the port
        // completes it, and rsync splits it into words again itself.
        std::vector<std::string> shell;
        for (std::size_t i = 1; i < SshOpts.size(); ++i)
          shell.push_back(rsyncRemoteShellWord(SshOpts[i]));
        shell.insert(shell.end(), {"-p", std::to_string(tunnel.Port)});
        std::vector<std::string> args = Options;
        args.insert(args.end(), {"-e", base::join(shell, " ")});
        std::string remote = remoteOperand(Operands.User, tunnel.IP, Operands.RemotePath, Ipv6Only);
        appendTransferOperands(args, Operands.FileArgs, remote, Operands.IsUpload);
        return ProgramStart{"rsync", std::move(args), RunPolicy::RestartUntilSuccess};
      },
      "rsync", RunPolicy::RestartUntilSuccess};
}

}  // namespace vexa::launch
