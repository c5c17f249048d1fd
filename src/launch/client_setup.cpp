#include "launch/client_setup.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "access/catalog.h"
#include "base/errno_text.h"
#include "base/platform.h"
#include "base/text.h"
#include "launch/process_runner.h"
#include "launch/ssh_config_check.h"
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
  return base::ownProgramPath();
}

// ssh reads a relative IdentityFile against its own working folder at every
// login; the one the user meant is the one here.
std::string anchoredPath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '~') return path;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

// The options that carry a center's route and, where its key is pinned,
// the pinning: what an earlier value in the user's configuration must not
// take from it.
std::vector<std::string> guardedOptions(const SshOptions& generated) {
  std::vector<std::string> keys = {"proxycommand"};
  if (generated.contains("hostkeyalias")) {
    keys.insert(keys.end(), {"hostkeyalias", "stricthostkeychecking", "userknownhostsfile"});
  }
  return keys;
}

// What ssh gives each alias from the generated file alone, and whether a
// user configuration gives them the same.
class EffectiveOptions {
 public:
  explicit EffectiveOptions(std::string ssh) : ssh_(std::move(ssh)) {}

  // Reads the generated file (by the name it has for now) for every alias.
  base::Status learn(const std::string& generated, const std::vector<std::string>& aliases) {
    for (const std::string& alias : aliases) {
      base::Result<SshOptions> options = sshEffectiveOptions(ssh_, generated, alias);
      if (!options) return std::unexpected(options.error());
      expected_.emplace_back(alias, std::move(*options));
    }
    return {};
  }

  base::Status holdIn(const std::string& userConfig) const {
    for (const auto& [alias, wanted] : expected_) {
      base::Result<SshOptions> got = sshEffectiveOptions(ssh_, userConfig, alias);
      if (!got) return std::unexpected(got.error());
      for (const std::string& key : guardedOptions(wanted)) {
        const auto want = wanted.find(key);
        const auto have = got->find(key);
        if (want == wanted.end() || (have != got->end() && have->second == want->second)) continue;
        return base::fail("ssh -G " + alias + " gives " +
                          (have == got->end() ? "no " + key : key + " " + have->second) +
                          " instead of " + want->second);
      }
    }
    return {};
  }

 private:
  std::string ssh_;
  // In the file's order, so that a failure names the first alias it hits.
  std::vector<std::pair<std::string, SshOptions>> expected_;
};

}  // namespace

int runClientSetup(const ClientSetupRequest& request) {
  base::Result<std::string> program = ownProgramPath();
  if (!program) return failWith(program.error().message);

  const SshConfigFiles files = currentUserSshConfigFiles();
  const std::string& userConfig = files.userFile;
  if (userConfig.empty()) return failWith("cannot tell the home folder of this user");
  const std::string sshDir = userConfig.substr(0, userConfig.rfind('/'));

  SshConfigChoices choices;
  choices.program = *program;
  choices.user = request.user;
  choices.identityFile = anchoredPath(request.identity);
  for (const std::string& name : base::split(request.unpinned, ',')) {
    if (!name.empty()) choices.unpinned.push_back(name);
  }
  base::Result<std::string> text = sshConfigText(choices, access::catalog().clusters);
  if (!text) return failWith(text.error().message);

  // The user's own ssh reads each file before it takes the place of the old
  // one. Without an ssh on PATH nothing reads the generated file, which is
  // then written unread; an Include, though, goes in only once ssh has read
  // the result.
  std::optional<EffectiveOptions> effective;
  if (base::Result<std::string> ssh = lookPath("ssh"); ssh) {
    effective.emplace(*ssh);
  } else if (request.install) {
    return failWith(
        "ssh is not found on PATH, and --install checks with it what ssh makes of "
        "the configuration");
  }

  if (::mkdir(sshDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failWith("cannot make " + sshDir + ": " + base::errnoText(errno));
  }
  const std::string generated = sshDir + "/" + std::string(kGeneratedConfigName);
  base::Status written =
      writeFileAtomically(generated, *text, 0600, [&](const std::string& temporary) {
        if (!effective) return base::Status{};
        base::Status read = effective->learn(temporary, sshConfigAliases(*text));
        if (read) return read;
        return base::Status(base::fail("nothing changed: " + read.error().message));
      });
  if (!written) return failWith(written.error().message);

  if (request.install) {
    base::Result<IncludeInstall> installed =
        installInclude(userConfig, files.userScope,
                       [&](const std::string& path) { return effective->holdIn(path); });
    if (!installed) return failWith(installed.error().message);
    const std::string kept =
        installed->backup.empty() ? "" : " (the previous file is " + installed->backup + ")";
    std::string note;
    switch (installed->change) {
      case IncludeInstall::Change::None:
        note = userConfig + " includes it already";
        break;
      case IncludeInstall::Change::Added:
        note = "added to " + userConfig + kept;
        break;
      case IncludeInstall::Change::Moved:
        note = "moved the Include to the top of " + userConfig + ": " + installed->reason + kept;
        break;
    }
    note = "vexa_cloud config: " + note + "\n";
    std::fputs(note.c_str(), stderr);
  }
  const std::string line = includeLine() + "\n";
  std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vexa::launch
