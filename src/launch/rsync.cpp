#include "launch/rsync.h"

#include <optional>

#include "base/text.h"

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

base::Result<rsyncCommand> newRsyncCommand(const RsyncRequest& request) {
  std::vector<std::string> sshOpts = {"-e", "ssh"};
  const std::vector<std::string>& common = commonSshOptions();
  sshOpts.insert(sshOpts.end(), common.begin(), common.end());
  if (request.common.ipv6) sshOpts.push_back("-6");
  if (request.common.debug) sshOpts.push_back("-vvv");

  std::optional<TransferOperands> operands =
      analyseTransferOperands(request.operands, request.common.identity);
  if (!operands) return base::fail(rsyncSyntaxError);
  sshOpts.insert(sshOpts.end(), {"-i", operands->IdentityFile});

  rsyncCommand command;
  command.rsyncOptions = request.common;
  command.rsyncOptions.identity = operands->IdentityFile;
  command.Options = rsyncOptionWords(request);
  command.SshOpts = std::move(sshOpts);
  command.Operands = std::move(*operands);
  return command;
}

std::string rsyncCommand::RemoteShell(const access::VPN& tunnel) const {
  std::vector<std::string> words;
  const std::vector<std::string>& opts = SshOpts;
  // Everything after "-e" is the command; the port completes it.
  for (std::size_t i = 1; i < opts.size(); ++i)
    words.push_back(rsyncRemoteShellWord(opts[i]));
  words.insert(words.end(), {"-p", std::to_string(tunnel.Port)});
  return base::join(words, " ");
}

std::vector<std::string> rsyncCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = Options;
  args.insert(args.end(), {"-e", RemoteShell(tunnel)});
  std::string remote =
      remoteOperand(Operands.User, tunnel.IP, Operands.RemotePath, rsyncOptions.ipv6);
  appendTransferOperands(args, Operands.FileArgs, remote, Operands.IsUpload);
  return args;
}

std::string rsyncCommand::CommandLine(const access::VPN& tunnel) const {
  return shellLine({"rsync", Arguments(tunnel)});
}

LaunchPlan rsyncCommand::Plan() const {
  return programPlan(
      {Operands.Host, kOperateTransfer, Operands.User, rsyncOptions.ipv6, rsyncOptions.select},
      "rsync", *this, RunPolicy::RestartUntilSuccess);
}

base::Result<LaunchPlan> planLaunch(const RsyncRequest& request) {
  return planOf(newRsyncCommand(request));
}

}  // namespace vexa::launch
