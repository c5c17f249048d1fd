#include "bridge/client_setup.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "access/catalog.h"
#include "base/errno_text.h"
#include "base/platform.h"
#include "base/text.h"
#include "bridge/shared_login.h"
#include "bridge/socket_place.h"
#include "bridge/ssh_config_check.h"
#include "bridge/ssh_config_writer.h"
#include "launch/process_runner.h"
#include "launch/ssh_config_parser.h"

namespace vexa::bridge {
namespace {

int failWith(std::string_view reason) {
  std::string line = "vexa_cloud config: ";
  line += reason;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 1;
}

// A line on standard error about what was done.
void note(std::string_view said) {
  std::string line = "vexa_cloud config: ";
  line += said;
  line += '\n';
  std::fputs(line.c_str(), stderr);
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
      // The place of the sockets was chosen for the room ssh's own path has.
      if (const auto path = options->find("controlpath"); path != options->end()) {
        const std::size_t length = path->second.size() + kSocketTemporarySuffix;
        if (path->second != "none" && length > socketPathLimit()) {
          return base::fail("ssh -G " + alias + " gives controlpath " + path->second +
                            ", too long for a socket by " +
                            std::to_string(length - socketPathLimit()) + " bytes");
        }
      }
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

// The word of an option's value as shown to the user: as it is when a shell
// would take it so, else in single quotes.
std::string shownWord(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           base::contains("/._-,+=:@%~", c);
  });
  return plain ? word : base::shellQuote(word);
}

// Refuses the global switches, which config would otherwise pass over.
base::Status refuseSwitches(const launch::ClientSetupRequest& request) {
  std::vector<std::string> given;
  if (request.select) given.push_back("--select");
  if (request.debug) given.push_back("--debug");
  if (given.empty()) return {};
  return base::fail(base::join(given, " and ") + (given.size() == 1 ? " does" : " do") +
                    " not apply to config, which connects nowhere");
}

}  // namespace

int runClientSetup(const launch::ClientSetupRequest& request) {
  if (base::Status refused = refuseSwitches(request); !refused) {
    return failWith(refused.error().message);
  }
  base::Result<std::string> program = ownProgramPath();
  if (!program) return failWith(program.error().message);
  // What ssh makes of the file is asked of it, and asking a transfer alias
  // must not start its shared login.
  ::setenv(kNoAheadVariable, "1", 1);

  const launch::SshConfigFiles files = launch::currentUserSshConfigFiles();
  const std::string& userConfig = files.userFile;
  if (userConfig.empty()) return failWith("cannot tell the home folder of this user");
  const std::string sshDir = userConfig.substr(0, userConfig.rfind('/'));
  const std::string generated = sshDir + "/" + std::string(kGeneratedConfigName);

  // Each option not given keeps the value of the run that wrote the file,
  // so that a run for another reason (a moved program, new centers) leaves
  // the account, the key and the pinning as they were.
  SshConfigChoices earlier;
  if (!request.reset) {
    base::Result<std::optional<std::string>> old = launch::readSshConfigFile(generated);
    if (!old) return failWith(old.error().message);
    if (*old) earlier = rememberedChoices(**old);
  }
  std::vector<std::string> unpinned;
  for (const std::string& name : base::split(request.unpinned, ',')) {
    if (!name.empty()) unpinned.push_back(name);
  }
  SshConfigChoices choices;
  choices.program = *program;
  choices.user = request.user;
  choices.identityFile = anchoredPath(request.identity);
  choices.unpinned = unpinned;
  // The options kept, as the user would type them.
  std::vector<std::string> kept;
  if (request.user.empty() && !earlier.user.empty()) {
    choices.user = earlier.user;
    kept.push_back("-l " + shownWord(earlier.user));
  }
  if (request.identity.empty() && !earlier.identityFile.empty()) {
    choices.identityFile = earlier.identityFile;
    kept.push_back("-i " + shownWord(earlier.identityFile));
  }
  if (unpinned.empty() && !earlier.unpinned.empty()) {
    choices.unpinned = earlier.unpinned;
    kept.push_back("--unpinned " + shownWord(base::join(earlier.unpinned, ",")));
  }
  const std::string keptNote = base::join(kept, " ");

  // The user's own ssh reads each file before it takes the place of the old
  // one. Without an ssh on PATH nothing reads the generated file, which is
  // then written unread; an Include, though, goes in only once ssh has read
  // the result.
  base::Result<std::string> ssh = launch::lookPath("ssh");
  if (!ssh && request.install) {
    return failWith(
        "ssh is not found on PATH, and --install checks with it what ssh makes of "
        "the configuration");
  }
  // The sockets' room depends on the home as ssh spells it.
  std::string home = files.userScope.homeDir;
  if (ssh) {
    base::Result<std::string> sshHome = sshHomeFolder(*ssh);
    if (!sshHome) return failWith(sshHome.error().message);
    home = *sshHome;
  }
  choices.sockets =
      chooseSocketPlace(home, privateRuntimeFolder(std::getenv("XDG_RUNTIME_DIR"), ::getuid()));

  base::Result<std::string> text = sshConfigText(choices, access::catalog().clusters);
  if (!text) {
    std::string message = text.error().message;
    if (!kept.empty()) {
      message += " (kept from its last run: " + keptNote + "; --reset forgets them)";
    }
    return failWith(message);
  }

  std::optional<EffectiveOptions> effective;
  if (ssh) effective.emplace(*ssh);

  if (::mkdir(sshDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failWith("cannot make " + sshDir + ": " + base::errnoText(errno));
  }
  base::Status written =
      writeFileAtomically(generated, *text, 0600, [&](const std::string& temporary) {
        if (!effective) return base::Status{};
        base::Status read = effective->learn(temporary, sshConfigAliases(*text));
        if (read) return read;
        return base::Status(base::fail("nothing changed: " + read.error().message));
      });
  if (!written) return failWith(written.error().message);
  if (!kept.empty()) note("kept from its last run: " + keptNote + " (--reset forgets them)");
  if (!choices.sockets.why.empty()) note(choices.sockets.why);

  if (request.install) {
    base::Result<IncludeInstall> installed =
        installInclude(userConfig, files.userScope,
                       [&](const std::string& path) { return effective->holdIn(path); });
    if (!installed) return failWith(installed.error().message);
    const std::string backup =
        installed->backup.empty() ? "" : " (the previous file is " + installed->backup + ")";
    std::string said;
    switch (installed->change) {
      case IncludeInstall::Change::None:
        said = userConfig + " includes it already";
        break;
      case IncludeInstall::Change::Added:
        said = "added to " + userConfig + backup;
        break;
      case IncludeInstall::Change::Moved:
        said = "moved the Include to the top of " + userConfig + ": " + installed->reason + backup;
        break;
    }
    note(said);
  }
  const std::string line = includeLine() + "\n";
  std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace vexa::bridge
