#include "launch/ssh_config_check.h"

#include <sys/wait.h>

#include <utility>
#include <vector>

#include "base/text.h"
#include "launch/process_runner.h"

namespace vexa::launch {
namespace {

std::string firstLine(const std::string& text) {
  for (const std::string& line : base::split(text, '\n')) {
    if (!line.empty()) return line;
  }
  return {};
}

}  // namespace

base::Result<SshOptions> sshEffectiveOptions(const std::string& ssh, const std::string& configFile,
                                             const std::string& alias) {
  const std::string failing = "ssh -G " + alias + " fails: ";
  std::vector<std::string> words = {ssh, "-G"};
  if (!configFile.empty()) words.insert(words.end(), {"-F", configFile});
  words.insert(words.end(), {"--", alias});
  base::Result<CapturedRun> run = runCaptured(ssh, std::move(words));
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

}  // namespace vexa::launch
