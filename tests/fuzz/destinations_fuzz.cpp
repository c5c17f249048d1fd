// The destination parsers: user@center, user@center:path and alias:path
// texts, and the scp/sshfs/rsync operand analysis over a word list (zero
// bytes break words) against a configuration that knows every alias. Every
// part they return must be a piece of the text it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "launch/destinations.h"
#include "launch/transfer_operands.h"

using vexa::fuzz::require;

namespace {

bool pieceOf(std::string_view part, std::string_view whole) {
  return whole.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = vexa::fuzz::bytesOf(data, size);

  const auto ssh = vexa::launch::ParseSshAddress(input);
  require(pieceOf(ssh.user, input) && pieceOf(ssh.host, input), "ssh parts not from the text",
          input);
  const auto sftp = vexa::launch::ParseSftpAddress(input);
  require(pieceOf(sftp.user, input) && pieceOf(sftp.host, input) && pieceOf(sftp.path, input),
          "sftp parts not from the text", input);
  const auto remote = vexa::launch::splitRemoteFileArg(input);
  require(input.starts_with(remote.aliasText), "alias text not the start of the argument", input);
  require(pieceOf(remote.remotePath, input), "remote path not from the argument", input);

  // No identity option: the option's check changes the mode of a real file.
  const vexa::launch::SshConfigLookup lookup = [](std::string_view, std::string_view keyword) {
    return vexa::base::Result<std::string>("configured-" + std::string(keyword));
  };
  const auto operands =
      vexa::launch::analyseTransferOperands(vexa::fuzz::wordsOf(input), "", lookup);
  if (operands) {
    require(!operands->User.empty() && !operands->Host.empty() && !operands->RemotePath.empty(),
            "an operand set with an empty part", input);
    // No local operand reaches a tool as an option or as HOST:PATH.
    for (const std::string& name : operands->FileArgs) {
      const std::string given = vexa::launch::localOperand(name);
      require(!given.starts_with('-') && !vexa::launch::namesRemoteFile(given),
              "a local operand the tools would misread", input);
    }
  }
  return 0;
}
