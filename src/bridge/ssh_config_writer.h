#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "access/catalog.h"
#include "base/result.h"
#include "bridge/socket_place.h"
#include "launch/ssh_config_parser.h"

// The OpenSSH client configuration this program writes for the user's own
// ssh: a file of its own with a Host block per center, and the one Include
// line that makes the user's ~/.ssh/config read it.
namespace vexa::bridge {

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
  // Where the shared logins' sockets go.
  SocketPlace sockets{};
};

// Starts each comment line of the file that carries an option it was written
// with: "-l NAME", "-i PATH" or "--unpinned NAMES", the value running to the
// line's end as it is, so that a path keeps any character but a line feed.
inline constexpr std::string_view kRememberedOptionMark = "# vexa_cloud config: ";

// The whole text of the generated file for `centers`, with the user, the
// identity file and the unpinned centers of `choices` in its opening
// comment. Fails on a value the file cannot carry (a control character in a
// path, an account that is no account name) and on an unpinned name that is
// no center.
base::Result<std::string> sshConfigText(const SshConfigChoices& choices,
                                        const std::vector<access::cluster>& centers);

// The user, the identity file and the unpinned centers that the opening
// comment of a file sshConfigText made carries; empty where it carries none
// (a file written by hand, or before it carried them).
SshConfigChoices rememberedChoices(std::string_view text);

// The names of the Host lines of a text sshConfigText made, in order.
std::vector<std::string> sshConfigAliases(std::string_view text);

// The line that goes at the top of ~/.ssh/config.
std::string includeLine();

// Run on the complete temporary file before it takes the place of the real
// one; a failure leaves the real one as it was.
using BeforeRename = std::function<base::Status(const std::string& temporary)>;

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so a reader sees the old file or the new one, never a part. A
// failure of `beforeRename` comes back with the temporary file's name in its
// message replaced by `path`.
base::Status writeFileAtomically(const std::string& path, std::string_view text, mode_t mode,
                                 const BeforeRename& beforeRename = {});

// Whether ssh, reading the user configuration at `path`, gives every center
// what the generated file sets; the failure says what it gives instead.
using IncludeCheck = std::function<base::Status(const std::string& path)>;

// What installInclude did.
struct IncludeInstall {
  enum class Change { None, Added, Moved };
  Change change = Change::None;
  std::string file;    // the file itself, behind any link
  std::string backup;  // the previous file, kept beside it; empty when there was none
  std::string reason;  // for Moved: why the Include did not serve where it stood
};

// Makes includeLine() serve in the user configuration at `path` (`scope`
// tells where its Include paths lead): an Include of the generated file at
// the top level, before the first Host or Match line, that `check` passes
// stays; otherwise the line goes at the very top, and a line that included
// the generated file alone elsewhere goes. The file is read as the
// configuration reader reads one, and made, mode 0600, when missing; the
// previous file is kept beside it with kIncludeBackupSuffix. Nothing changes
// when the new file would not pass `check`, or cannot be read.
base::Result<IncludeInstall> installInclude(const std::string& path,
                                            const launch::SshConfigScope& scope,
                                            const IncludeCheck& check);

}  // namespace vexa::bridge
