#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/records.h"
#include "base/result.h"
#include "launch/common_options.h"
#include "launch/launch_sequence.h"
#include "launch/transfer_operands.h"

namespace vexa::launch {

// What the rsync command line asks for.
struct RsyncRequest {
  CommonOptions common{};
  bool compress = false;
  bool dryRun = false;
  bool deleteExtraneous = false;
  bool update = false;
  std::int64_t timeout = 0;  // seconds; none when not above zero
  std::string exclude{};
  std::vector<std::string> operands{};

  bool operator==(const RsyncRequest&) const = default;
};

// A synchronisation as the request and the configuration resolve it.
struct rsyncCommand {
  TransferOperands Operands;
  CommonOptions rsyncOptions;        // identity after the identity-file rule
  std::vector<std::string> Options;  // rsync's own, from rsyncOptionWords
  std::vector<std::string> SshOpts;  // "-e", then the remote shell's words before the port

  // The remote-shell command handed to rsync with "-e": the words of SshOpts
  // and the tunnel's port, a key-file path quoted where rsync would split it.
  std::string RemoteShell(const access::VPN& tunnel) const;
  // rsync's arguments for the tunnel (without "rsync" itself).
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
  // "rsync" and every argument in the shell's single-quote form.
  std::string CommandLine(const access::VPN& tunnel) const;
  // The transfer route, then the rsync line run through the shell until one
  // run succeeds.
  LaunchPlan Plan() const;
};

// rsync's own options for the request's flags: "-aP", then each of
// "--dry-run", "-z", "--delete", "--update", "-vvv", "--timeout=N" and
// "--exclude=PATTERN" that is asked for.
std::vector<std::string> rsyncOptionWords(const RsyncRequest& request);

// A word of the remote-shell command as rsync splits it (at blanks, honouring
// quotes): unchanged when plain, else double-quoted with inner double quotes
// doubled.
std::string rsyncRemoteShellWord(const std::string& word);

// The one failure of newRsyncCommand, and the examples that are written to
// standard output after it is logged.
extern const char* const rsyncSyntaxError;
extern const char* const rsyncSyntaxExamples;

// Fails only with rsyncSyntaxError, when the operands name no usable remote
// file.
base::Result<rsyncCommand> newRsyncCommand(const RsyncRequest& request);

// newRsyncCommand's plan.
base::Result<LaunchPlan> planLaunch(const RsyncRequest& request);

}  // namespace vexa::launch
