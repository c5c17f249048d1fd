#include "launch/transfer_operands.h"

#include <utility>

#include "base/text.h"
#include "launch/destinations.h"
#include "launch/ssh_config.h"

namespace vexa::launch {

std::optional<TransferOperands> analyseTransferOperands(const std::vector<std::string>& args,
                                                        const std::string& identityOption) {
  return analyseTransferOperands(args, identityOption, sshConfigGet);
}

std::optional<TransferOperands> analyseTransferOperands(const std::vector<std::string>& args,
                                                        const std::string& identityOption,
                                                        const SshConfigLookup& lookup) {
  if (args.empty()) return std::nullopt;
  TransferOperands result;
  std::string remoteArg;
  const bool firstIsRemote = namesRemoteFile(args.front());
  const bool lastIsRemote = args.size() > 1 && namesRemoteFile(args.back());
  if (firstIsRemote && lastIsRemote) {
    // A local file whose name looks remote, put first by a wildcard, would
    // turn an upload into a download that overwrites the next local file.
    // Which one the user meant cannot be told, so neither is guessed.
    return std::nullopt;
  }
  if (firstIsRemote) {
    // Exactly one target: an operand after it cannot be honoured, and
    // copying to the second alone goes where the user did not mean
    // ("u@c:a u@c:b dir" would make a local file called "u@c:b").
    if (args.size() != 2) return std::nullopt;
    remoteArg = args.front();
    result.FileArgs = {args[1]};
  } else if (lastIsRemote) {
    result.IsUpload = true;
    remoteArg = args.back();
    result.FileArgs.assign(args.begin(), args.end() - 1);
  } else {
    return std::nullopt;
  }

  RemoteFileArg remote = splitRemoteFileArg(remoteArg);
  ResolvedDestination resolved = resolveAlias(remote.aliasText, AddressSyntax::Ssh, lookup);
  if (!usableAccount(resolved.User) || resolved.Host.empty() || remote.remotePath.empty()) {
    return std::nullopt;
  }
  result.User = resolved.User;
  result.Host = resolved.Host;
  result.RemotePath = remote.remotePath;
  result.IdentityFile = chooseIdentityFile(identityOption, resolved.IdentityFile);
  return result;
}

void appendTransferOperands(std::vector<std::string>& args,
                            const std::vector<std::string>& fileArgs, const std::string& remote,
                            bool isUpload) {
  if (isUpload) {
    for (const std::string& name : fileArgs)
      args.push_back(localOperand(name));
    args.push_back(remote);
  } else {
    args.push_back(remote);
    for (const std::string& name : fileArgs)
      args.push_back(localOperand(name));
  }
}

bool namesRemoteFile(std::string_view operand) {
  const std::size_t colon = operand.find(':');
  return colon != std::string_view::npos && operand.find('/') > colon;
}

std::string localOperand(const std::string& name) {
  // The tools read a word that begins with "-" as an option wherever it
  // stands (a file named "-oProxyCommand=..." from a wildcard would run that
  // command), and a word with a colon before any "/" as HOST:PATH (a file
  // named "u@elsewhere:src" would connect there); the same file named from
  // the current folder is only a file.
  if (name.starts_with('-') || namesRemoteFile(name)) return "./" + name;
  return name;
}

base::Result<TransferOperands> readTransferOperands(const std::vector<std::string>& args,
                                                    const std::string& identityOption,
                                                    const char* syntaxError) {
  std::optional<TransferOperands> operands = analyseTransferOperands(args, identityOption);
  if (!operands) return base::fail(syntaxError);
  return std::move(*operands);
}

}  // namespace vexa::launch
