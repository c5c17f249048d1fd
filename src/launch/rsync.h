#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "launch/launch_plan.h"
#include "launch/requests.h"

namespace vexa::launch {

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

// The synchronisation: the operands as scp reads them, the transfer route,
// then one rsync line run through the shell until a run succeeds. Its
// remote shell ("-e") is ssh with the common options, "-6", "-vvv", the key
// file and the tunnel's port. Fails only with rsyncSyntaxError, when the
// operands name no usable remote file.
base::Result<LaunchPlan> newRsyncCommand(const RsyncRequest& request);

}  // namespace vexa::launch
