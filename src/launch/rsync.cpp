#include "launch/rsync.h"

#include <chrono>
#include <optional>
#include <thread>

#include "base/text.h"
#include "launch/launch_sequence.h"
#include "launch/rsync_monitor.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {

const char* const rsyncSyntaxError = "Syntax error: user, center or file is empty.";

const char* const rsyncSyntaxExamples =
    "eg. download file:\n vexa_cloud rsync user@center:/home/file1 file2 \n"
    "eg. upload file:\n vexa_cloud rsync file1 user@center:/home/file2 \n";

std::vector<std::string> rsyncOptionWords(bool dryrun, bool compress, bool deleteExtraneous,
                                          bool update, bool debug, std::int64_t timeout,
                                          const std::string& exclude) {
  std::vector<std::string> words = {"-aP"};
  if (dryrun) words.push_back("--dry-run");
  if (compress) words.push_back("-z");
  if (deleteExtraneous) words.push_back("--delete");
  if (update) words.push_back("--update");
  if (debug) words.push_back("-vvv");
  if (timeout > 0) words.push_back("--timeout=" + std::to_string(timeout));
  if (!exclude.empty()) words.push_back("--exclude=" + exclude);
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

base::Result<rsyncCommand> newRsyncCommand(base::Logger logger, std::string exclude,
                                           std::int64_t timeout, std::string identity, bool ipv6,
                                           bool compress, bool dryrun, bool deleteExtraneous,
                                           bool update, bool isSelect, bool debug,
                                           std::vector<std::string> args) {
  std::vector<std::string> sshOpts = {"-e", "ssh"};
  const std::vector<std::string>& common = commonSshOptions();
  sshOpts.insert(sshOpts.end(), common.begin(), common.end());
  if (ipv6) sshOpts.push_back("-6");
  if (debug) sshOpts.push_back("-vvv");

  std::optional<TransferOperands> operands = analyseTransferOperands(args, identity);
  if (!operands) return base::fail(rsyncSyntaxError);
  sshOpts.insert(sshOpts.end(), {"-i", operands->IdentityFile});

  rsyncCommand command;
  command.ProgName = "rsync";
  command.rsyncOptions.Options =
      rsyncOptionWords(dryrun, compress, deleteExtraneous, update, debug, timeout, exclude);
  command.rsyncOptions.SshOpts = std::move(sshOpts);
  fillTransferRecord(command, command.rsyncOptions, std::move(*operands), isSelect, ipv6, debug,
                     std::move(logger));
  return command;
}

std::string rsyncCommand::RemoteShell(const access::VPN& tunnel) const {
  std::vector<std::string> words;
  const std::vector<std::string>& opts = rsyncOptions.SshOpts;
  // Everything after "-e" is the command; the port completes it.
  for (std::size_t i = 1; i < opts.size(); ++i)
    words.push_back(rsyncRemoteShellWord(opts[i]));
  words.insert(words.end(), {"-p", std::to_string(tunnel.Port)});
  return base::join(words, " ");
}

std::vector<std::string> rsyncCommand::Arguments(const access::VPN& tunnel) const {
  std::vector<std::string> args = rsyncOptions.Options;
  args.insert(args.end(), {"-e", RemoteShell(tunnel)});
  std::string remote = remoteOperand(User, tunnel.IP, RemotePath, rsyncOptions.Ipv6Only);
  appendTransferOperands(args, FileArgs, remote, IsUpload);
  return args;
}

std::string rsyncCommand::CommandLine(const access::VPN& tunnel) const {
  std::string line = "rsync";
  for (const std::string& arg : Arguments(tunnel)) {
    line += ' ';
    line += base::shellQuote(arg);
  }
  return line;
}

int rsyncCommand::Run() {
  std::optional<Tunnel> tunnel = openTunnel(
      Logger, {Host, kOperateTransfer, User, rsyncOptions.Ipv6Only, rsyncOptions.Select});
  if (!tunnel) return kStatusLaunchFailed;
  std::string line = CommandLine(tunnel->vpn);
  if (!announceTunnel(Logger, *tunnel)) return kStatusLaunchFailed;
  // The same tunnel and line every time: no new query, no new ticket.
  RestartPacing pacing;
  for (;;) {
    const RsyncRun run = RsyncCommandMonitor(Logger, line);
    if (run.succeeded()) return 0;
    // The launcher was asked to end, and the run was ended with it.
    if (run.stopSignal != 0) return run.status;
    if (std::optional<std::string> why = restartCannotHelp(run.status)) {
      Logger.Msg(*why);
      return run.status;
    }
    // Logins that fail at once, restarted at once, add up to a storm that
    // login nodes answer by banning the address.
    std::this_thread::sleep_for(std::chrono::nanoseconds(pacing.pauseAfter(run.lasted)));
    Logger.Msg(rsyncRestartText());
  }
}

}  // namespace vexa::launch
