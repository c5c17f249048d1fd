#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "access/catalog.h"
#include "base/result.h"

// The OpenSSH client configuration this program writes for the user's own
// ssh: a file of its own with a Host block per center, and the one Include
// line that makes the user's ~/.ssh/config read it.
namespace vexa::launch {

// File names under ~/.ssh.
inline constexpr std::string_view kGeneratedConfigName = "vexa_cloud.conf";
inline constexpr std::string_view kPinnedKeysName = "vexa_cloud_known_hosts";
inline constexpr std::string_view kIncludeBackupSuffix = ".vexa_cloud-backup";
// Appended to a center's names for the alias whose route is the file-transfer kind.
inline constexpr std::string_view kTransferAliasSuffix = "-files";
// How long a shared login outlives its last session.
inline constexpr std::string_view kControlPersist = "10m";
inline constexpr std::string_view kServerAliveInterval = "30";

struct SshConfigChoices {
  std::string program;       // absolute path of this program, for ProxyCommand
  std::string user;          // User of every block; empty: none
  std::string identityFile;  // IdentityFile of every block; empty: none
  // Centers (short or long names, any case) whose host keys are not pinned,
  // for login nodes that do not share one key; "all" for every center.
  std::vector<std::string> unpinned;
};

// The whole text of the generated file for `centers`. Fails on a value the
// file cannot carry (a line break, a double quote in a path) and on an
// unpinned name that is no center.
base::Result<std::string> sshConfigText(const SshConfigChoices& choices,
                                        const std::vector<access::cluster>& centers);

// The line that goes at the top of ~/.ssh/config.
std::string includeLine();

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so a reader sees the old file or the new one, never a part.
base::Status writeFileAtomically(const std::string& path, std::string_view text, mode_t mode);

// Puts includeLine() at the top of the file at `path` (made, mode 0600, when
// missing) unless an Include of the generated file is there already. The
// previous file is kept beside it with kIncludeBackupSuffix. True when the
// file changed.
base::Result<bool> installInclude(const std::string& path);

}  // namespace vexa::launch
