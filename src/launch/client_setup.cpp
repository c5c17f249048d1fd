#include "launch/client_setup.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "access/catalog.h"
#include "base/errno_text.h"
#include "base/text.h"
#include "launch/ssh_config_parser.h"
#include "launch/ssh_config_writer.h"

namespace vexa::launch {
namespace {

int failWith(std::string_view reason) {
  std::string line = "vexa_cloud config: ";
  line += reason;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 1;
}

// The path ssh will start for ProxyCommand: this very program, wherever the
// command line found it.
base::Result<std::string> ownProgramPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return base::fail("cannot tell where this program is: " + base::errnoText(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

// ssh reads a relative IdentityFile against its own working folder at every
// login; the one the user meant is the one here.
std::string anchoredPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '~') return path;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

int runClientSetup(const ClientSetupRequest& request) {
  base::Result<std::string> program = ownProgramPath();
  if (!program) return failWith(program.error().message);

  const std::string userConfig = currentUserSshConfigFiles().userFile;
  if (userConfig.empty()) return failWith("cannot tell the home folder of this user");
  const std::string sshDir = userConfig.substr(0, userConfig.rfind('/'));
  if (::mkdir(sshDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failWith("cannot make " + sshDir + ": " + base::errnoText(errno));
  }

  SshConfigChoices choices;
  choices.program = *program;
  choices.user = request.user;
  choices.identityFile = anchoredPath(request.identity);
  for (const std::string& name : base::split(request.unpinned, ',')) {
    if (!name.empty()) choices.unpinned.push_back(name);
  }
  base::Result<std::string> text = sshConfigText(choices, access::catalog().clusters);
  if (!text) return failWith(text.error().message);
  const std::string generated = sshDir + "/" + std::string(kGeneratedConfigName);
  if (base::Status written = writeFileAtomically(generated, *text, 0600); !written) {
    return failWith(written.error().message);
  }

  if (request.install) {
    base::Result<bool> changed = installInclude(userConfig);
    if (!changed) return failWith(changed.error().message);
    const std::string note =
        *changed ? "vexa_cloud config: added to " + userConfig + " (the previous file is " +
                       userConfig + std::string(kIncludeBackupSuffix) + ")\n"
                 : "vexa_cloud config: " + userConfig + " includes it already\n";
    std::fputs(note.c_str(), stderr);
  }
  const std::string line = includeLine() + "\n";
  std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vexa::launch
