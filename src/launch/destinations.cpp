#include "launch/destinations.h"

#include "base/text.h"
#include "launch/identity_check.h"
#include "launch/ssh_config.h"

namespace vexa::launch {

SshAddress ParseSshAddress(std::string_view addr) {
  std::vector<std::string> pieces = base::split(addr, '@');
  if (pieces.size() < 2) return {};
  return {pieces[0], pieces[1]};
}

SftpAddress ParseSftpAddress(std::string_view addr) {
  std::vector<std::string> pieces = base::split(addr, '@');
  if (pieces.size() < 2) return {};
  std::vector<std::string> hostAndPath = base::split(pieces[1], ':');
  if (hostAndPath.size() >= 2) return {pieces[0], hostAndPath[0], hostAndPath[1]};
  return {pieces[0], pieces[1], {}};
}

SshAddress ParseSshClientAddress(std::string_view addr) {
  const std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos) return {};
  return {std::string(addr.substr(0, at)), std::string(addr.substr(at + 1))};
}

RemoteFileArg splitRemoteFileArg(std::string_view arg) {
  std::vector<std::string> pieces = base::split(arg, ':');
  RemoteFileArg result{pieces[0], {}};
  // With a second colon the path is ambiguous; the launcher reports it.
  if (pieces.size() == 2) result.remotePath = pieces[1];
  return result;
}

ResolvedDestination resolveAlias(std::string_view aliasText, AddressSyntax syntax,
                                 const SshConfigLookup& lookup) {
  // An unusable configuration counts as an empty one: the typed text may
  // still be complete on its own.
  auto configured = [&](std::string_view keyword) {
    base::Result<std::string> value = lookup(aliasText, keyword);
    return value ? *value : std::string();
  };
  std::string username = configured("user");
  std::string hostname = configured("hostname");
  std::string identityFile = configured("identityfile");

  ResolvedDestination resolved;
  std::string typedUser, typedHost;
  if (syntax == AddressSyntax::Sftp) {
    SftpAddress parsed = ParseSftpAddress(aliasText);
    typedUser = std::move(parsed.user);
    typedHost = std::move(parsed.host);
    resolved.RemotePath = std::move(parsed.path);
  } else {
    SshAddress parsed = syntax == AddressSyntax::SshClient ? ParseSshClientAddress(aliasText)
                                                           : ParseSshAddress(aliasText);
    typedUser = std::move(parsed.user);
    typedHost = std::move(parsed.host);
  }
  resolved.User = typedUser.empty() ? std::move(username) : std::move(typedUser);
  resolved.Host = typedHost.empty() ? std::move(hostname) : std::move(typedHost);
  resolved.IdentityFile = std::move(identityFile);
  return resolved;
}

ResolvedDestination resolveAlias(std::string_view aliasText, AddressSyntax syntax) {
  return resolveAlias(aliasText, syntax, sshConfigGet);
}

bool usableAccount(std::string_view user) {
  // An account that begins with "-" would reach the tools as an option.
  return !user.empty() && !user.starts_with('-');
}

std::string chooseIdentityFile(const std::string& identityOption, const std::string& configured) {
  if (identityOption.empty()) return configured;
  // An unusable option is dropped without a word; the configured key still works.
  if (CheckPubkeyPerm(identityOption)) return identityOption;
  return configured;
}

base::Result<ResolvedDestination> resolveLogin(std::string_view destination, AddressSyntax syntax,
                                               const std::string& identityOption,
                                               std::string_view tool) {
  ResolvedDestination resolved = resolveAlias(destination, syntax);
  if (!usableAccount(resolved.User) || resolved.Host.empty()) {
    return base::fail("Syntext error, please check your input user name and centername.\neg: " +
                      std::string("vexa_cloud ") + std::string(tool) + " user1@cs\n");
  }
  resolved.IdentityFile = chooseIdentityFile(identityOption, resolved.IdentityFile);
  return resolved;
}

}  // namespace vexa::launch
