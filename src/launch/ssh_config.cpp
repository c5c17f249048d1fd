#include "launch/ssh_config.h"

#include "launch/ssh_config_parser.h"

namespace vexa::launch {

namespace {

// Both files are read at the first lookup and kept for the rest of the
// process; the function-local static makes that first read thread-safe.
const SshConfigReader& processSshConfig() {
  static const SshConfigReader reader = SshConfigReader::open(currentUserSshConfigFiles());
  return reader;
}

}  // namespace

base::Result<std::string> sshConfigGet(std::string_view alias, std::string_view keyword) {
  return processSshConfig().get(alias, keyword);
}

}  // namespace vexa::launch
