#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/records.h"
#include "base/logger.h"
#include "base/result.h"

namespace vexa::launch {

struct rsyncOptions {
  bool Select = false;
  bool Ipv6Only = false;
  bool Dryrun = false;
  bool X11Forward = false;
  bool Verbose = false;
  std::string IdentityFile;
  std::string Port;
  std::vector<std::string> Options;
  std::vector<std::string> SshOpts;
};

struct rsyncCommand {
  std::string ProgName;
  std::string User;
  std::string Host;
  std::string RemotePath;
  launch::rsyncOptions rsyncOptions;
  bool IsUpload = false;
  bool IsDownload = false;
  std::vector<std::string> FileArgs;
  base::Logger Logger;

  // The launch sequence, then the rsync line run through the shell until one
  // run succeeds (0); 1 when the launch failed before the first run.
  int Run();
  // The remote-shell command handed to rsync with "-e": the words of SshOpts
  // and the tunnel's port, a key-file path quoted where rsync would split it.
  std::string RemoteShell(const access::VPN& tunnel) const;
  // rsync's arguments for the tunnel (without "rsync" itself).
  std::vector<std::string> Arguments(const access::VPN& tunnel) const;
  // "rsync" and every argument in the shell's single-quote form.
  std::string CommandLine(const access::VPN& tunnel) const;
};

// rsync's own options for the command's flags: "-aP", then each of
// "--dry-run", "-z", "--delete", "--update", "-vvv", "--timeout=N" and
// "--exclude=PATTERN" that is asked for.
std::vector<std::string> rsyncOptionWords(bool dryrun, bool compress, bool deleteExtraneous,
                                          bool update, bool debug, std::int64_t timeout,
                                          const std::string& exclude);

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
base::Result<rsyncCommand> newRsyncCommand(base::Logger logger, std::string exclude,
                                           std::int64_t timeout, std::string identity, bool ipv6,
                                           bool compress, bool dryrun, bool deleteExtraneous,
                                           bool update, bool isSelect, bool debug,
                                           std::vector<std::string> args);

}  // namespace vexa::launch
