#include "launch/ssh_config_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/errno_text.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace vexa::launch {
namespace {

// Every %-sequence in a value is a token to ssh; a literal one is doubled.
std::string percentEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool holdsLineBreakOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A path as one configuration word: double-quoted when it holds a blank.
base::Result<std::string> pathWord(std::string_view what, std::string_view path) {
  if (holdsLineBreakOrControl(path) || base::contains(path, '"')) {
    return base::fail(std::string(what) + " " + base::quote(path) +
                      " cannot be written into an ssh configuration");
  }
  std::string word = percentEscaped(path);
  if (base::contains(word, ' ') || base::contains(word, '#')) word = '"' + word + '"';
  return word;
}

// Names ssh can match literally in a Host line.
bool isPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

void setting(std::string& out, std::string_view keyword, std::string_view value) {
  out += "    ";
  out += keyword;
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

base::Result<std::string> sshConfigText(const SshConfigChoices& choices,
                                        const std::vector<access::cluster>& centers) {
  if (holdsLineBreakOrControl(choices.program) || holdsLineBreakOrControl(choices.user) ||
      base::contains(choices.user, ' ') || base::contains(choices.user, '"')) {
    return base::fail("the account " + base::quote(choices.user) +
                      " cannot be written into an ssh configuration");
  }
  std::string identity;
  if (!choices.identityFile.empty()) {
    base::Result<std::string> word = pathWord("the identity file", choices.identityFile);
    if (!word) return std::unexpected(word.error());
    identity = *word;
  }

  std::set<std::string> unpinned;
  bool unpinAll = false;
  for (const std::string& name : choices.unpinned) {
    if (base::toLowerAscii(name) == "all") {
      unpinAll = true;
      continue;
    }
    const auto known = std::find_if(centers.begin(), centers.end(), [&](const access::cluster& c) {
      return base::toLowerAscii(c.Short) == base::toLowerAscii(name) ||
             base::toLowerAscii(c.Long) == base::toLowerAscii(name);
    });
    if (known == centers.end()) {
      return base::fail(base::quote(name) + " is not found in centers.");
    }
    unpinned.insert(base::toLowerAscii(known->Short));
  }

  // ssh hands ProxyCommand to the shell, after its own %-expansion.
  const std::string proxy = percentEscaped(base::shellQuote(choices.program)) + " proxy ";

  std::string out =
      "# Written by vexa_cloud config, and written again whole by its next run:\n"
      "# change the command's options rather than this file. ~/.ssh/config reads\n"
      "# it through the line: " +
      includeLine() +
      "\n"
      "#\n"
      "# CENTER logs in through the relay of the access service; CENTER" +
      std::string(kTransferAliasSuffix) +
      " takes\n"
      "# the route meant for file transfers. A second connection within " +
      std::string(kControlPersist) +
      "\n"
      "# shares the first one's login.\n";

  std::set<std::string> taken;
  for (const access::cluster& center : centers) {
    taken.insert(base::toLowerAscii(center.Short));
    taken.insert(base::toLowerAscii(center.Long));
  }
  std::set<std::string> written;
  for (const access::cluster& center : centers) {
    const std::string key = base::toLowerAscii(center.Short);
    // The first entry of a name wins, as in the lookup; names ssh could
    // take for patterns are left out.
    if (!isPlainName(center.Short) || !written.insert(key).second) continue;
    std::vector<std::string> names = {center.Short};
    if (isPlainName(center.Long) && base::toLowerAscii(center.Long) != key) {
      names.push_back(center.Long);
    }
    const bool pinned = !unpinAll && !unpinned.contains(key);
    for (const bool transfer : {false, true}) {
      std::vector<std::string> aliases;
      for (const std::string& name : names) {
        std::string alias = transfer ? name + std::string(kTransferAliasSuffix) : name;
        // A transfer alias never hides a center of that name.
        if (transfer && taken.contains(base::toLowerAscii(alias))) continue;
        aliases.push_back(alias);
      }
      if (aliases.empty()) continue;
      out += "\nHost " + base::join(aliases, " ") + "\n";
      // One name for every alias of the center: the shared login's socket
      // and the known host are the same whichever name was typed.
      setting(out, "HostName", center.Short);
      if (!choices.user.empty()) setting(out, "User", choices.user);
      if (!identity.empty()) {
        setting(out, "IdentityFile", identity);
        setting(out, "IdentitiesOnly", "yes");
      }
      setting(out, "ProxyCommand", proxy + (transfer ? "--transfer " : "") + "%r@" + center.Short);
      setting(out, "ControlMaster", "auto");
      // The route kinds differ, so each kind keeps a login of its own. Short
      // names: a socket path holds 107 bytes, of which %C takes 40 and ssh
      // adds 17 while it makes the socket.
      setting(out, "ControlPath", std::string("~/.ssh/vexa-") + (transfer ? "files-" : "") + "%C");
      setting(out, "ControlPersist", kControlPersist);
      setting(out, "ServerAliveInterval", kServerAliveInterval);
      if (pinned) {
        // The relay's address changes from one login to the next; the key
        // is pinned to the center instead.
        setting(out, "HostKeyAlias", "vexa_cloud-" + key);
        setting(out, "CheckHostIP", "no");
        setting(out, "StrictHostKeyChecking", "accept-new");
        setting(out, "UserKnownHostsFile", "~/.ssh/" + std::string(kPinnedKeysName));
      } else {
        setting(out, "StrictHostKeyChecking", "no");
        setting(out, "UserKnownHostsFile", "/dev/null");
      }
    }
  }
  return out;
}

std::string includeLine() {
  return "Include ~/.ssh/" + std::string(kGeneratedConfigName);
}

base::Status writeFileAtomically(const std::string& path, std::string_view text, mode_t mode) {
  const std::string folder =
      path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  std::string temporary = folder + "/.vexa_cloud-XXXXXX";
  base::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return base::fail("cannot write " + path + ": " + base::errnoText(errno));
  const auto failWith = [&](int error) {
    ::unlink(temporary.c_str());
    return base::fail("cannot write " + path + ": " + base::errnoText(error));
  };
  if (::fchmod(fd.get(), mode) != 0) return failWith(errno);
  if (const int error = base::writeAll(fd.get(), text)) return failWith(error);
  if (::fsync(fd.get()) != 0) return failWith(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failWith(errno);
  return {};
}

base::Result<bool> installInclude(const std::string& given) {
  // A configuration kept elsewhere behind a link is changed where it lies,
  // and the link stays.
  char resolved[PATH_MAX];
  const std::string path = ::realpath(given.c_str(), resolved) != nullptr ? resolved : given;
  std::string current;
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) {
    return base::fail("cannot read " + path + ": " + base::errnoText(errno));
  }
  if (exists) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::fail("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    current = text.str();
    for (const std::string& line : base::split(current, '\n')) {
      std::vector<std::string> words;
      for (const std::string& word : base::split(line, ' ')) {
        if (!word.empty()) words.push_back(word);
      }
      if (words.size() >= 2 && base::toLowerAscii(words[0]) == "include" &&
          line.find(kGeneratedConfigName) != std::string::npos) {
        return false;
      }
    }
    base::Status kept = writeFileAtomically(path + std::string(kIncludeBackupSuffix), current,
                                            status.st_mode & 07777);
    if (!kept) return std::unexpected(kept.error());
  }
  // At the very top: a line after the first Host would only apply inside it.
  const std::string text = includeLine() + "\n" + (current.empty() ? "" : "\n") + current;
  base::Status written = writeFileAtomically(path, text, exists ? status.st_mode & 07777 : 0600);
  if (!written) return std::unexpected(written.error());
  return true;
}

}  // namespace vexa::launch
