#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "launch/destinations.h"

// The operands of scp, sshfs and rsync: which one is the remote file argument
// (user@center:path or alias:path), the direction, and the local operands.
namespace vexa::launch {

struct TransferOperands {
  std::string User;
  std::string Host;
  std::string RemotePath;
  std::string IdentityFile;  // after the identity-file rule
  bool IsUpload = false;     // else a download
  // Upload: every operand before the remote one. Download: the second and
  // last operand.
  std::vector<std::string> FileArgs;
};

// A first operand that names a remote file makes a download, else a last one
// that does an upload. Nothing (the caller's syntax error) when neither does,
// when both do, when a download has not exactly one target, or when account,
// center or path stays empty.
// The identity option is only checked (and its mode repaired) after that.
std::optional<TransferOperands> analyseTransferOperands(const std::vector<std::string>& args,
                                                        const std::string& identityOption);

// The same for a tool's constructor: the tool's syntax error when there are
// no such operands.
base::Result<TransferOperands> readTransferOperands(const std::vector<std::string>& args,
                                                    const std::string& identityOption,
                                                    const char* syntaxError);

// The same against the given configuration instead of the process-wide one.
std::optional<TransferOperands> analyseTransferOperands(const std::vector<std::string>& args,
                                                        const std::string& identityOption,
                                                        const SshConfigLookup& lookup);

// Appends the operands in the direction of the copy: the local ones, then the
// remote one for an upload; the remote one, then the local target otherwise.
void appendTransferOperands(std::vector<std::string>& args,
                            const std::vector<std::string>& fileArgs, const std::string& remote,
                            bool isUpload);

// Whether scp, rsync and sshfs would take `operand` for HOST:PATH: it holds
// a colon before any "/".
bool namesRemoteFile(std::string_view operand);

// A local file name as the tools must receive it: "./NAME" for a name that
// begins with "-" or that names a remote file, any other name as it is.
std::string localOperand(const std::string& name);

}  // namespace vexa::launch
