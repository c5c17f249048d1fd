#pragma once

#include <map>
#include <string>

#include "base/result.h"

// What the user's own ssh makes of a configuration: `ssh -G`, which reads it
// as a login would, settles every option and prints them, connecting
// nowhere.
namespace vexa::bridge {

// Option (lower-cased keyword, as ssh prints it) to its value as printed.
using SshOptions = std::map<std::string, std::string>;

// Runs `ssh` (a path) with `-G -F configFile alias` (without -F, so the
// files a login reads, when `configFile` is empty), standard input from
// /dev/null, its output read here. Fails with "ssh -G ALIAS fails: " and
// ssh's first line of error output when it refuses the configuration, or
// with why it could not run.
base::Result<SshOptions> sshEffectiveOptions(const std::string& ssh, const std::string& configFile,
                                             const std::string& alias);

// The home folder that ssh puts in place of "~" (its %d): the user
// database's, as this program reads it too, unless a static program and the
// system's ssh read different ones.
base::Result<std::string> sshHomeFolder(const std::string& ssh);

}  // namespace vexa::bridge
