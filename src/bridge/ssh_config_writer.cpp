#include "bridge/ssh_config_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/errno_text.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/write_all.h"
#include "launch/ssh_config_parser.h"
#include "launch/ssh_word.h"

namespace vexa::bridge {
namespace {

// `text` with every `from` in it replaced by `to`.
std::string replacedAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string_view::npos;
       at = found + from.size()) {
    out.append(text.substr(at, found - at));
    out.append(to);
  }
  out.append(text.substr(at));
  return out;
}

// Every %-sequence in a value is a token to ssh; a literal one is doubled.
std::string percentEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A line of the file ends at a line feed, whatever quotes stand around it;
// every other byte, tabs and other control characters included, keeps its
// place inside a quoted word, for ssh and for the shell alike.
bool holdsLineFeed(std::string_view text) {
  return base::contains(text, '\n');
}

// A path as one configuration word, whatever its characters: always quoted
// (sshQuotedWord), its "%" doubled.
base::Result<std::string> pathWord(std::string_view what, std::string_view path) {
  const auto refuse = [&](std::string_view why) {
    return base::fail(std::string(what) + " " + base::quote(path) +
                      " cannot be written into an ssh configuration" + std::string(why));
  };
  if (holdsLineFeed(path)) return refuse("");
  // ssh replaces ${NAME} in a path with the environment's value, and no
  // spelling of "${" escapes that.
  if (path.find("${") != std::string_view::npos) {
    return refuse(": ssh takes \"${\" in it for an environment variable");
  }
  return launch::sshQuotedWord(percentEscaped(path));
}

// The program's path as the first word of ProxyCommand. ssh splits the line
// into words only to check its quotes, then hands the text, after its
// %-expansion, to the user's shell. Single quotes keep every character from
// the shell; a quote or a backslash goes between them, after a backslash
// (\' and \\), which every shell takes as that character, and which ssh's
// splitting, where a backslash escapes a quote even inside single quotes,
// takes as one escaped character with every quote around it closed.
std::string programWord(std::string_view path) {
  std::string word = "'";
  for (char c : path) {
    if (c == '\'' || c == '\\') {
      word += '\'';
      word += '\\';
      word += c;
      word += '\'';
    } else {
      word += c;
    }
  }
  word += '\'';
  return percentEscaped(word);
}

// What a login name on a center can be. It becomes both the User of every
// block and, through %r, part of the command ProxyCommand runs.
bool isAccountName(std::string_view name) {
  return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Names ssh can match literally in a Host line.
bool isPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// `text` as comment lines of at most 76 characters where its words allow.
std::string commentLines(std::string_view text) {
  std::string out;
  std::string line = "#";
  for (const std::string& word : base::split(text, ' ')) {
    if (line.size() > 1 && line.size() + 1 + word.size() > 76) {
      out += line + "\n";
      line = "#";
    }
    line += " " + word;
  }
  return out + line + "\n";
}

void setting(std::string& out, std::string_view keyword, std::string_view value) {
  out += "    ";
  out += keyword;
  out += ' ';
  out += value;
  out += '\n';
}

// OpenSSH 10's scp and sftp give the ssh they start ControlMaster no: it
// rides on a shared login that runs, but never starts one, so every transfer
// would log in on its own. ssh runs a Match's exec while it reads its
// configuration, before it looks for a shared login; in the second reading,
// which the transfer aliases ask for, user and host are final and %C names
// the very socket ControlPath does. There `open --ahead` starts the shared
// login when none answers, and the connection then rides on it, whichever
// tool and OpenSSH started it. The exec's outcome selects nothing.
//
// The exec's text is one double-quoted word that OpenSSH versions split
// differently (9.2 takes every byte up to the next double quote as it is,
// later ones undo backslash escapes), then a shell line. A path in single
// quotes reads the same through all of them as long as it holds no quote, no
// backslash and no control character; a program elsewhere gets no such line.
std::string aheadOfTransfers(const std::string& program, std::string_view folder,
                             const std::vector<std::string>& transfers) {
  const bool plain = std::none_of(program.begin(), program.end(), [](char c) {
    return c == '\'' || c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (!plain) {
    return "\n" + commentLines(
                      "OpenSSH 10's scp and sftp start no shared login of their own, and "
                      "this program's path holds a quote, a backslash or a control "
                      "character, which the line that starts one ahead of them cannot "
                      "carry: move the program and run vexa_cloud config again.");
  }
  // ssh expands "~" in ControlPath but the shell does not in a quoted word;
  // %d is the same home as ssh spells it.
  const std::string socketFolder =
      folder.starts_with("~/") ? "%d" + percentEscaped(folder.substr(1)) : percentEscaped(folder);
  return "\n# OpenSSH 10's scp and sftp start no shared login of their own: before a\n"
         "# transfer looks for one, vexa_cloud open starts it when none runs.\n"
         "Match canonical originalhost " +
         base::join(transfers, ",") + " exec \"'" + percentEscaped(program) + "' open --ahead " +
         socketFolder + "/" + std::string(kTransferSocketPrefix) + "%C '%r'@%n\"\n";
}

}  // namespace

base::Result<std::string> sshConfigText(const SshConfigChoices& choices,
                                        const std::vector<access::cluster>& centers) {
  if (holdsLineFeed(choices.program)) {
    return base::fail("this program's path " + base::quote(choices.program) +
                      " holds a line feed, which an ssh configuration cannot carry: move the "
                      "program to a path without one");
  }
  if (!choices.user.empty() && !isAccountName(choices.user)) {
    return base::fail("the account " + base::quote(choices.user) +
                      " is refused: an account holds only letters, digits, \".\", \"_\" and "
                      "\"-\", and does not begin with \"-\"");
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

  const std::string proxy = programWord(choices.program) + " proxy ";
  const SocketPlace& sockets = choices.sockets;
  const bool shared = !sockets.folder.empty();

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
      "# the route meant for file transfers.";
  if (shared) {
    out += " A second connection within " + std::string(kControlPersist) +
           "\n"
           "# shares the first one's login.";
  }
  out += "\n";
  if (!sockets.why.empty()) out += commentLines("Shared logins: " + sockets.why + ".");

  std::vector<std::string> remembered;
  if (!choices.user.empty()) remembered.push_back("-l " + choices.user);
  if (!choices.identityFile.empty()) remembered.push_back("-i " + choices.identityFile);
  if (!choices.unpinned.empty()) {
    remembered.push_back("--unpinned " + base::join(choices.unpinned, ","));
  }
  if (!remembered.empty()) {
    out +=
        "#\n"
        "# The options it was written with; its next run keeps each one that it is\n"
        "# not given anew, and --reset forgets them.\n";
    for (const std::string& option : remembered)
      out += std::string(kRememberedOptionMark) + option + "\n";
  }

  std::set<std::string> taken;
  for (const access::cluster& center : centers) {
    taken.insert(base::toLowerAscii(center.Short));
    taken.insert(base::toLowerAscii(center.Long));
  }
  std::set<std::string> written;
  std::vector<std::string> every;      // every alias, in the order of the blocks
  std::vector<std::string> transfers;  // the transfer aliases among them
  std::string blocks;
  for (const access::cluster& center : centers) {
    const std::string key = base::toLowerAscii(center.Short);
    // The first entry of a name wins, as in the lookup; names ssh could
    // take for patterns are left out. In lower case, as ssh's second
    // reading (the end of the file) compares them.
    if (!isPlainName(center.Short) || !written.insert(key).second) continue;
    std::vector<std::string> names = {key};
    if (isPlainName(center.Long) && base::toLowerAscii(center.Long) != key) {
      names.push_back(base::toLowerAscii(center.Long));
    }
    const bool pinned = !unpinAll && !unpinned.contains(key);
    for (const bool transfer : {false, true}) {
      std::vector<std::string> aliases;
      for (const std::string& name : names) {
        std::string alias = transfer ? name + std::string(kTransferAliasSuffix) : name;
        // A transfer alias never hides a center of that name.
        if (transfer && taken.contains(alias)) continue;
        aliases.push_back(alias);
      }
      if (aliases.empty()) continue;
      every.insert(every.end(), aliases.begin(), aliases.end());
      if (transfer) transfers.insert(transfers.end(), aliases.begin(), aliases.end());
      blocks += "\nHost " + base::join(aliases, " ") + "\n";
      // One name for every alias of the center: the shared login's socket
      // and the known host are the same whichever name was typed.
      setting(blocks, "HostName", center.Short);
      // A center's name is no name to look up (and behind a ProxyCommand ssh
      // looks up nothing either way). Typed as it stands here, a login alias
      // needs no second reading of the configuration; a transfer alias that
      // shares logins asks for one, where the shared login is started ahead
      // of the connection (below).
      setting(blocks, "CanonicalizeHostname", transfer && shared ? "yes" : "no");
      if (!choices.user.empty()) setting(blocks, "User", choices.user);
      if (!identity.empty()) {
        setting(blocks, "IdentityFile", identity);
        setting(blocks, "IdentitiesOnly", "yes");
      }
      // %r is the user ssh was given, typed or put on its command line by an
      // editor or a git URL, and the shell reads it. In single quotes only a
      // quote would mean anything, and ssh (from 9.6, and the fixed builds
      // of older ones such as Debian 12's 9.2) refuses a user with a quote,
      // a backquote or other shell syntax on its command line. A User from a
      // configuration file is the user's own; the one written here is an
      // account name.
      setting(blocks, "ProxyCommand",
              proxy + (transfer ? "--transfer " : "") + "'%r'@" + center.Short);
      if (shared) {
        // The route kinds differ, so each kind keeps a login of its own.
        setting(blocks, "ControlMaster", "auto");
        setting(blocks, "ControlPath",
                sockets.folder + "/" +
                    std::string(transfer ? kTransferSocketPrefix : kLoginSocketPrefix) + "%C");
        setting(blocks, "ControlPersist", kControlPersist);
      } else {
        // Also against a ControlPath of the user's own further down, which
        // would have no more room than the sockets here.
        setting(blocks, "ControlMaster", "no");
        setting(blocks, "ControlPath", "none");
      }
      setting(blocks, "ServerAliveInterval", kServerAliveInterval);
      if (pinned) {
        // The relay's address changes from one login to the next; the key
        // is pinned to the center instead.
        setting(blocks, "HostKeyAlias", "vexa_cloud-" + key);
        setting(blocks, "CheckHostIP", "no");
        setting(blocks, "StrictHostKeyChecking", "accept-new");
        setting(blocks, "UserKnownHostsFile", "~/.ssh/" + std::string(kPinnedKeysName));
      } else {
        setting(blocks, "StrictHostKeyChecking", "no");
        setting(blocks, "UserKnownHostsFile", "/dev/null");
      }
    }
  }
  if (every.empty()) return out;
  const std::string everyName = base::join(every, ",");

  if (shared && sockets.lapses) {
    // Before the blocks, as ssh keeps the first value it finds. A missing
    // socket folder would end the connection with status 255. The check
    // starts a shell, for these names only.
    out += "\n# The shared logins' sockets are in " + sockets.folder +
           ", which is there only while\n"
           "# this user has a session: a connection made without one logs in on its own.\n"
           "Match originalhost " +
           everyName + " !exec \"test -d " + sockets.folder + "\"\n";
    setting(out, "ControlMaster", "no");
    setting(out, "ControlPath", "none");
  }
  out += blocks;
  if (shared && !transfers.empty()) {
    out += aheadOfTransfers(choices.program, sockets.folder, transfers);
  }
  out +=
      "\n# ssh compares the names of a Host line with the name as typed, letter\n"
      "# case and all, and those of a Match line without case: a name above\n"
      "# typed in other letters (QINGLAN) makes ssh read its configuration a\n"
      "# second time, with the name in lower case.\n"
      "Match originalhost " +
      everyName + "\n";
  setting(out, "CanonicalizeHostname", "yes");
  return out;
}

SshConfigChoices rememberedChoices(std::string_view text) {
  SshConfigChoices remembered;
  bool user = false;
  bool identity = false;
  bool unpinned = false;
  for (const std::string& line : base::split(text, '\n')) {
    // The opening comment alone; the first of each option serves.
    if (!line.starts_with('#')) break;
    if (!line.starts_with(kRememberedOptionMark)) continue;
    const std::string_view option = std::string_view(line).substr(kRememberedOptionMark.size());
    if (option.starts_with("-l ") && !user) {
      remembered.user = option.substr(3);
      user = true;
    } else if (option.starts_with("-i ") && !identity) {
      remembered.identityFile = option.substr(3);
      identity = true;
    } else if (option.starts_with("--unpinned ") && !unpinned) {
      for (const std::string& name : base::split(option.substr(11), ',')) {
        if (!name.empty()) remembered.unpinned.push_back(name);
      }
      unpinned = true;
    }
  }
  return remembered;
}

std::vector<std::string> sshConfigAliases(std::string_view text) {
  std::vector<std::string> aliases;
  for (const std::string& line : base::split(text, '\n')) {
    if (!line.starts_with("Host ")) continue;
    for (const std::string& name : base::split(std::string_view(line).substr(5), ' ')) {
      if (!name.empty()) aliases.push_back(name);
    }
  }
  return aliases;
}

std::string includeLine() {
  return "Include ~/.ssh/" + std::string(kGeneratedConfigName);
}

base::Status writeFileAtomically(const std::string& path, std::string_view text, mode_t mode,
                                 const BeforeRename& beforeRename) {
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
  if (beforeRename) {
    if (base::Status checked = beforeRename(temporary); !checked) {
      ::unlink(temporary.c_str());
      return base::fail(replacedAll(checked.error().message, temporary, path));
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failWith(errno);
  return {};
}

namespace {

// Whether an Include argument names the generated file: as ~/.ssh/NAME,
// as NAME under ~/.ssh (where ssh looks for a relative one) or by its full path.
bool namesGeneratedFile(const std::string& word, const launch::SshConfigScope& scope) {
  if (word.empty()) return false;
  std::string path = word;
  if (path.starts_with("~/")) {
    path = scope.homeDir + path.substr(1);
  } else if (path.front() != '/') {
    path = scope.includeDir + "/" + path;
  }
  return std::filesystem::path(path).lexically_normal() ==
         std::filesystem::path(scope.includeDir + "/" + std::string(kGeneratedConfigName))
             .lexically_normal();
}

}  // namespace

base::Result<IncludeInstall> installInclude(const std::string& given,
                                            const launch::SshConfigScope& scope,
                                            const IncludeCheck& check) {
  // A configuration kept elsewhere behind a link is changed where it lies,
  // and the link stays.
  char resolved[PATH_MAX];
  const std::string path = ::realpath(given.c_str(), resolved) != nullptr ? resolved : given;
  struct stat status {};
  const bool exists = ::stat(path.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) {
    return base::fail("cannot read " + given + ": " + base::errnoText(errno));
  }
  // Not even /dev/null, which reads as empty: the rename would replace it.
  if (exists && !S_ISREG(status.st_mode)) {
    return base::fail(
        "read " + given + ": " +
        (S_ISDIR(status.st_mode) ? base::errnoText(EISDIR) : std::string("not a regular file")));
  }
  std::string current;
  if (exists) {
    base::Result<std::optional<std::string>> text = launch::readSshConfigFile(given);
    if (!text) return std::unexpected(text.error());
    current = text->value_or("");
  }

  // ssh keeps the first value it obtains for an option, and a line after a
  // Host or Match line belongs to that block: the Include serves only at
  // the top level, before the first of them.
  bool servesAlready = false;
  std::size_t misplacedAt = 0;
  std::vector<std::string> kept;
  bool inBlock = false;
  const std::vector<std::string> lines = base::split(current, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    base::Result<launch::SshConfigLine> line = launch::splitSshConfigLine(lines[i]);
    bool ours = false;
    if (line && (line->keyword == "host" || line->keyword == "match")) inBlock = true;
    if (line && line->keyword == "include") {
      const auto names = [&](const std::string& word) { return namesGeneratedFile(word, scope); };
      if (std::any_of(line->words.begin(), line->words.end(), names)) {
        if (!inBlock) servesAlready = true;
        if (inBlock && misplacedAt == 0) misplacedAt = i + 1;
      }
      // A line that includes other files as well stays where it is.
      ours = std::all_of(line->words.begin(), line->words.end(), names);
    }
    if (!ours) kept.push_back(lines[i]);
  }

  IncludeInstall done;
  done.file = path;
  if (servesAlready) {
    base::Status effective = check(path);
    if (effective) return done;
    done.reason = "where it stood, " + effective.error().message;
  } else if (misplacedAt != 0) {
    done.reason =
        "at line " + std::to_string(misplacedAt) + " it stood inside a Host or Match block";
  }
  done.change = done.reason.empty() ? IncludeInstall::Change::Added : IncludeInstall::Change::Moved;
  if (exists) done.backup = path + std::string(kIncludeBackupSuffix);

  // At the very top: nothing in the file comes before it.
  const std::string rest = base::join(kept, "\n");
  const std::string text = includeLine() + "\n" + (rest.empty() ? "" : "\n") + rest;
  const mode_t mode = exists ? status.st_mode & 07777 : 0600;
  base::Status written =
      writeFileAtomically(path, text, mode, [&](const std::string& candidate) -> base::Status {
        if (base::Status effective = check(candidate); !effective) {
          return base::fail(given + " is left as it was: even with the Include at its top, " +
                            effective.error().message);
        }
        if (!exists) return base::Status{};
        return writeFileAtomically(done.backup, current, mode);
      });
  if (!written) return std::unexpected(written.error());
  return done;
}

}  // namespace vexa::bridge
