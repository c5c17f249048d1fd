#include "bridge/ssh_config_check.h"

#include <sys/wait.h>

#include <utility>
#include <vector>

#include "base/text.h"
#include "launch/process_runner.h"

namespace vexa::bridge {
namespace {

std::string firstLine(const std::string& text) {
  for (const std::string& line : base::split(text, '\n')) {
    if (!line.empty()) return line;
  }
  return {};
}

// ssh -G with `flags` before the alias.
base::Result<SshOptions> settledOptions(const std::string& ssh,
                                        const std::vector<std::string>& flags,
                                        const std::string& alias) {
  const std::string failing = "ssh -G " + alias + " fails: ";
  std::vector<std::string> words = {ssh, "-G"};
  words.insert(words.end(), flags.begin(), flags.end());
  words.insert(words.end(), {"--", alias});
  base::Result<launch::CapturedRun> run = launch::runCaptured(ssh, std::move(words));
  if (!run) return base::fail(failing + run.error().message);
  if (!WIFEXITED(run->waitStatus) || WEXITSTATUS(run->waitStatus) != 0) {
    std::string said = firstLine(run->err);
    if (said.empty()) {
      said = WIFEXITED(run->waitStatus)
                 ? "exit status " + std::to_string(WEXITSTATUS(run->waitStatus))
                 : "signal " + std::to_string(WTERMSIG(run->waitStatus));
    }
    return base::fail(failing + said);
  }
  SshOptions options;
  for (const std::string& line : base::split(run->out, '\n')) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0) continue;
    // Options given more than once (identityfile) come in order; the first serves.
    options.emplace(line.substr(0, blank), line.substr(blank + 1));
  }
  return options;
}

}  // namespace

base::Result<SshOptions> sshEffectiveOptions(const std::string& ssh, const std::string& configFile,
                                             const std::string& alias) {
  if (configFile.empty()) return settledOptions(ssh, {}, alias);
  return settledOptions(ssh, {"-F", configFile}, alias);
}

base::Result<std::string> sshHomeFolder(const std::string& ssh) {
  // No configuration read, and nothing but %d to expand.
  base::Result<SshOptions> options =
      settledOptions(ssh, {"-F", "none", "-o", "ControlPath=%d"}, "vexa_cloud-home");
  if (!options) return std::unexpected(options.error());
  const auto home = options->find("controlpath");
  if (home == options->end() || home->second.empty()) {
    return base::fail("ssh -G tells no home folder");
  }
  return home->second;
}

}  // namespace vexa::bridge
