#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

// How the launchers turn typed destinations into account, center, remote path
// and key file. The center is never a network host: it is a catalog name.
namespace vexa::launch {

struct SshAddress {
  std::string user;
  std::string host;
};

struct SftpAddress {
  std::string user;
  std::string host;
  std::string path;
};

// "user@center": split at "@"; both empty when there is no "@".
SshAddress ParseSshAddress(std::string_view addr);

// "user@center:path" or "user@center"; all empty when there is no "@".
SftpAddress ParseSftpAddress(std::string_view addr);

// "user@center" as ssh itself splits its destination, and so its %r@%h: at
// the last "@", since ssh lets a user name hold one. Both empty when there is
// no "@".
SshAddress ParseSshClientAddress(std::string_view addr);

// The remote file argument of scp, sshfs and rsync split at ":": the alias
// text, and the path only when there is exactly one colon.
struct RemoteFileArg {
  std::string aliasText;
  std::string remotePath;
};
RemoteFileArg splitRemoteFileArg(std::string_view arg);

// Account, center and configured key file for an alias text, from the OpenSSH
// client configuration and the text itself (typed parts win).
struct ResolvedDestination {
  std::string User;
  std::string Host;
  std::string IdentityFile;  // configured value, or the reader's default
  std::string RemotePath;    // only from ParseSftpAddress
};
// Ssh and Sftp are the launchers' splits; SshClient is ssh's own.
enum class AddressSyntax { Ssh, Sftp, SshClient };
ResolvedDestination resolveAlias(std::string_view aliasText, AddressSyntax syntax);

// The value of a configuration keyword for an alias text, as sshConfigGet gives it.
using SshConfigLookup =
    std::function<base::Result<std::string>(std::string_view alias, std::string_view keyword)>;

// resolveAlias against the given configuration instead of the process-wide one.
ResolvedDestination resolveAlias(std::string_view aliasText, AddressSyntax syntax,
                                 const SshConfigLookup& lookup);

// An account the constructors accept: not empty, and not one that begins
// with "-", which the tools would read as an option.
bool usableAccount(std::string_view user);

// The identity-file rule: the option when it is set and passes
// CheckPubkeyPerm, else the configured file.
std::string chooseIdentityFile(const std::string& identityOption, const std::string& configured);

// The destination of a login tool (ssh, sftp) resolved, with IdentityFile
// after the identity-file rule; the syntax error naming `tool` when account
// or center stays empty.
base::Result<ResolvedDestination> resolveLogin(std::string_view destination, AddressSyntax syntax,
                                               const std::string& identityOption,
                                               std::string_view tool);

}  // namespace vexa::launch
