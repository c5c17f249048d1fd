#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The OpenSSH client-configuration grammar as far as this program reads it:
// `keyword value`, `keyword=value`, quoted words, comments, Host blocks with
// * ? and ! patterns, Include with globs, Match blocks (only `Match all`
// applies). Values come back as written: no tilde or %-token expansion.
namespace vexa::launch {

// How a configuration file resolves the paths of its Include lines.
struct SshConfigScope {
  std::string includeDir;  // anchors relative Include paths (~/.ssh or /etc/ssh)
  std::string homeDir;     // what a leading "~/" of an Include path stands for
  bool userFile = false;   // only the user's files may name Include paths with "~"
};

// One configuration file with its included files inlined where they stood.
class SshConfig {
 public:
  // Parses `text`; `name` labels error messages ("NAME line N: ...").
  static base::Result<SshConfig> parse(std::string_view text, std::string_view name,
                                       const SshConfigScope& scope);

  // Reads and parses the file at `path`; a file that does not exist is an
  // empty configuration, one that cannot be read (a folder, no permission) is
  // an error.
  static base::Result<SshConfig> load(const std::string& path, const SshConfigScope& scope);

  // The first value of `keyword` (any case) that applies to the whole text
  // `alias`, or nothing when no applicable line sets it.
  std::optional<std::string> find(std::string_view alias, std::string_view keyword) const;

 private:
  enum class Kind { Host, MatchAll, MatchOther, Setting, EnterFile, LeaveFile };
  struct Statement {
    Kind kind;
    std::vector<std::string> words;  // Host: the patterns
    std::string keyword;             // Setting: lower-cased keyword
    std::string value;               // Setting: the argument words joined by one blank
  };

  std::vector<Statement> statements_;
  friend class SshConfigParser;
};

// One line as ssh splits it: the keyword, lower-cased, and the argument
// words with their quotes and escapes resolved; an empty keyword for a blank
// or comment line. Fails with what ssh would say of a line it refuses
// ("invalid quotes", ...).
struct SshConfigLine {
  std::string keyword;
  std::vector<std::string> words;
};
base::Result<SshConfigLine> splitSshConfigLine(std::string_view line);

// The text of the configuration file at `path`, read as the reader reads its
// own: a regular file (/dev/null reads as empty) of at most 4 MiB, opened
// without waiting on a FIFO; nothing when it does not exist.
base::Result<std::optional<std::string>> readSshConfigFile(const std::string& path);

// Where the two configuration files of one user are.
struct SshConfigFiles {
  std::string userFile;  // empty: there is no user file
  SshConfigScope userScope;
  std::string systemFile;  // empty: there is no system file
  SshConfigScope systemScope;
};

// The user's file, then the system file, each read once when the reader is
// opened; a file that cannot be read or parsed makes every lookup fail.
class SshConfigReader {
 public:
  static SshConfigReader open(const SshConfigFiles& files);

  // The first value found for `alias` in the user file, then the system
  // file, else the built-in default ("~/.ssh/identity" for identityfile,
  // else empty); the read or parse error when a file was unusable.
  base::Result<std::string> get(std::string_view alias, std::string_view keyword) const;

 private:
  std::vector<SshConfig> configs_;
  std::optional<base::Error> error_;
};

// The files of the user running this process: ~/.ssh/config (home from the
// user database, else HOME) and /etc/ssh/ssh_config.
SshConfigFiles currentUserSshConfigFiles();

}  // namespace vexa::launch
