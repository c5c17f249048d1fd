// Placeholder constructors until the launchers land; each refuses to run.
#include "launch/launchers.h"

namespace vexa::launch {

base::Result<sshCommand> newSSHCommand(base::Logger, std::string, std::string, bool, bool, bool,
                                       bool, std::vector<std::string>) {
  return base::fail("ssh is not available yet");
}
base::Result<scpCommand> newScpCommand(base::Logger, std::string, bool, bool, bool,
                                       std::vector<std::string>) {
  return base::fail("scp is not available yet");
}
base::Result<sshfsCommand> newSshfsCommand(base::Logger, std::string, bool, bool, bool,
                                           std::vector<std::string>) {
  return base::fail("sshfs is not available yet");
}
base::Result<sftpCommand> newSftpCommand(base::Logger, std::string, std::string, bool, bool, bool,
                                         std::vector<std::string>) {
  return base::fail("sftp is not available yet");
}
base::Result<rsyncCommand> newRsyncCommand(base::Logger, std::string, std::int64_t, std::string,
                                           bool, bool, bool, bool, bool, bool, bool,
                                           std::vector<std::string>) {
  return base::fail("rsync is not available yet");
}
int sshCommand::Run() { return 1; }
int scpCommand::Run() { return 1; }
int sshfsCommand::Run() { return 1; }
int sftpCommand::Run() { return 1; }
int rsyncCommand::Run() { return 1; }

}  // namespace vexa::launch
