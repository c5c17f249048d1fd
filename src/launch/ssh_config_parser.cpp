#include "launch/ssh_config_parser.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/errno_text.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/user_home.h"

namespace vexa::launch {

namespace {

// The deepest chain of Include lines OpenSSH itself follows.
constexpr std::size_t kMaxIncludeDepth = 16;

constexpr std::string_view kBlank = " \t";

std::string_view trimLeadingBlanks(std::string_view text) {
  std::size_t begin = text.find_first_not_of(kBlank);
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

// Far beyond any real configuration; what is larger is not one. The bound
// holds for a file and everything it includes together: one file included
// many times over, or includes fanning out level after level, would
// otherwise multiply it.
constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;

// What an Include pattern and each file it names cost against that bound on
// top of their bytes: a glob, an open and a read take their time even for an
// empty file, so thousands of empty files named thousands of times would
// otherwise pass. A page per file, a quarter of one per pattern: at most 1024
// files and 4096 patterns in all, far beyond a real configuration.
constexpr std::size_t kIncludePatternCost = 1024;
constexpr std::size_t kIncludedFileCost = 4096;

// What reading a file gave: its text, or that it is not there.
struct FileText {
  bool missing = false;
  std::string text;
};

// /dev/null as a configuration reads as empty, as it does for ssh.
bool isDevNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// Reads at most `limit` bytes; a longer file is an error.
base::Result<FileText> readWholeFile(const std::string& path, std::size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int err = errno;
    // ENOTDIR: a parent folder is a plain file, so the configuration is not there either.
    if (err == ENOENT || err == ENOTDIR) return FileText{true, {}};
    return base::fail("open " + path + ": " + base::errnoText(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::fail("stat " + path + ": " + base::errnoText(errno));
  if (isDevNull(st)) return FileText{};
  // A device, FIFO or socket may never end (/dev/zero) or never answer.
  if (!S_ISREG(st.st_mode)) {
    return base::fail(
        "read " + path + ": " +
        (S_ISDIR(st.st_mode) ? base::errnoText(EISDIR) : std::string("not a regular file")));
  }
  const auto tooLarge = [&path, limit] {
    if (limit < kMaxConfigBytes) {
      return base::fail("read " + path + ": the configuration with its includes is larger than " +
                        std::to_string(kMaxConfigBytes) + " bytes");
    }
    return base::fail("read " + path + ": larger than " + std::to_string(kMaxConfigBytes) +
                      " bytes");
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return tooLarge();
  FileText result;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("read " + path + ": " + base::errnoText(errno));
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > limit - result.text.size()) return tooLarge();
    result.text.append(buffer, static_cast<std::size_t>(n));
  }
  return result;
}

// Splits the arguments of a line the way OpenSSH does: words separated by
// blanks, single or double quotes keep blanks inside a word, a backslash
// escapes a quote, a backslash or (outside quotes) a blank, and a word that
// starts with "#" ends the line. Nothing: a quote was left open.
std::optional<std::vector<std::string>> splitArguments(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    if (text[i] == '#') break;
    std::string word;
    char quote = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\\' && i + 1 < text.size()) {
        char next = text[i + 1];
        if (next == '\'' || next == '"' || next == '\\' || (quote == 0 && next == ' ')) {
          word += next;
          ++i;
        } else {
          word += c;
        }
      } else if (quote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    }
    if (quote != 0) return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

// `*` any run of characters, `?` any one character; ASCII case is ignored,
// as host names are.
bool wildcardMatch(std::string_view text, std::string_view pattern) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t t = 0, p = 0;
  std::size_t starAt = std::string_view::npos, resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = t;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// A Host line applies when one pattern matches and no negated one does.
bool hostLineMatches(const std::vector<std::string>& patterns, std::string_view alias) {
  bool matched = false;
  for (const std::string& pattern : patterns) {
    bool negated = !pattern.empty() && pattern[0] == '!';
    std::string_view bare = negated ? std::string_view(pattern).substr(1) : pattern;
    if (wildcardMatch(alias, bare)) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

}  // namespace

base::Result<SshConfigLine> splitSshConfigLine(std::string_view line) {
  std::size_t end = line.find_last_not_of(" \t\r\f\v");
  if (end == std::string_view::npos) return SshConfigLine{};
  line = line.substr(0, end + 1);
  std::size_t begin = line.find_first_not_of(" \t\f\v");
  line = line.substr(begin);
  if (line[0] == '#') return SshConfigLine{};

  // The keyword ends at a blank or "="; one "=" may stand between keyword
  // and arguments, with or without blanks around it.
  std::size_t keywordEnd = line.find_first_of(" \t=");
  std::string keyword = base::toLowerAscii(line.substr(0, keywordEnd));
  if (keyword.empty()) return base::fail("missing keyword");
  std::string_view rest =
      keywordEnd == std::string_view::npos ? std::string_view() : line.substr(keywordEnd);
  if (!rest.empty() && rest[0] != '=') rest = trimLeadingBlanks(rest);
  if (!rest.empty() && rest[0] == '=') rest = trimLeadingBlanks(rest.substr(1));

  std::optional<std::vector<std::string>> args = splitArguments(rest);
  if (!args) return base::fail("invalid quotes");
  if (args->empty()) return base::fail("no argument after keyword \"" + keyword + "\"");
  return SshConfigLine{std::move(keyword), std::move(*args)};
}

base::Result<std::optional<std::string>> readSshConfigFile(const std::string& path) {
  base::Result<FileText> text = readWholeFile(path, kMaxConfigBytes);
  if (!text) return std::unexpected(text.error());
  if (text->missing) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text->text));
}

// Builds the statement list of one top-level file, inlining its includes.
class SshConfigParser {
 public:
  explicit SshConfigParser(const SshConfigScope& scope) : scope_(scope) {}

  base::Status parseText(std::string_view text, std::string_view name) {
    int lineNumber = 0;
    for (const std::string& rawLine : base::split(text, '\n')) {
      ++lineNumber;
      if (auto done = parseLine(rawLine, name, lineNumber); !done) return done;
    }
    return {};
  }

  std::vector<SshConfig::Statement> statements;
  // The files currently being read, outermost first: it refuses include
  // loops, and its size less one is the depth of includes.
  std::vector<std::string> openFiles;
  // What the files still to be included may add up to.
  std::size_t bytesLeft = kMaxConfigBytes;

 private:
  static std::unexpected<base::Error> lineError(std::string_view name, int lineNumber,
                                                std::string_view what) {
    return base::fail(std::string(name) + " line " + std::to_string(lineNumber) + ": " +
                      std::string(what));
  }

  base::Status parseLine(std::string_view line, std::string_view name, int lineNumber) {
    base::Result<SshConfigLine> split = splitSshConfigLine(line);
    if (!split) return lineError(name, lineNumber, split.error().message);
    if (split->keyword.empty()) return {};
    const std::string& keyword = split->keyword;
    std::vector<std::string>& args = split->words;

    if (keyword == "host") {
      for (const std::string& pattern : args) {
        if (pattern.empty() || pattern == "!") {
          return lineError(name, lineNumber, "empty host pattern");
        }
      }
      statements.push_back({SshConfig::Kind::Host, std::move(args), {}, {}});
    } else if (keyword == "match") {
      bool all = args.size() == 1 && base::toLowerAscii(args[0]) == "all";
      statements.push_back(
          {all ? SshConfig::Kind::MatchAll : SshConfig::Kind::MatchOther, {}, {}, {}});
    } else if (keyword == "include") {
      for (const std::string& pattern : args) {
        if (auto done = include(pattern, name, lineNumber); !done) return done;
      }
    } else {
      statements.push_back({SshConfig::Kind::Setting, {}, keyword, base::join(args, " ")});
    }
    return {};
  }

  // The files an Include argument names, sorted, missing ones left out.
  base::Result<std::vector<std::string>> includePaths(const std::string& pattern,
                                                      std::string_view name, int lineNumber) {
    std::string path = pattern;
    if (path[0] == '~') {
      if (!scope_.userFile) {
        return lineError(name, lineNumber, "bad include path " + pattern);
      }
      if (path == "~" || path.starts_with("~/")) path = scope_.homeDir + path.substr(1);
    } else if (path[0] != '/') {
      path = scope_.includeDir + "/" + path;
    }
    glob_t found{};
    // GLOB_TILDE still serves "~name/..." forms; "~/" was expanded above.
    int status = ::glob(path.c_str(), GLOB_TILDE, nullptr, &found);
    std::vector<std::string> paths;
    if (status == 0) {
      for (std::size_t i = 0; i < found.gl_pathc; ++i)
        paths.emplace_back(found.gl_pathv[i]);
    }
    ::globfree(&found);
    if (status != 0 && status != GLOB_NOMATCH) {
      return lineError(name, lineNumber, "glob failed for " + path);
    }
    return paths;
  }

  base::Status include(const std::string& pattern, std::string_view name, int lineNumber) {
    if (auto charged = charge(kIncludePatternCost, name, lineNumber); !charged) return charged;
    auto paths = includePaths(pattern, name, lineNumber);
    if (!paths) return std::unexpected(paths.error());
    for (const std::string& path : *paths) {
      if (auto charged = charge(kIncludedFileCost, name, lineNumber); !charged) return charged;
      struct stat st {};
      // Folders matched by a glob are passed over, as ssh itself does.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (openFiles.size() > kMaxIncludeDepth) {
        return lineError(name, lineNumber, "includes nested deeper than 16 files");
      }
      std::string canonical = canonicalPath(path);
      for (const std::string& open : openFiles) {
        if (open == canonical) return lineError(name, lineNumber, "include loop through " + path);
      }
      auto text = readWholeFile(path, bytesLeft);
      if (!text) return std::unexpected(text.error());
      if (text->missing) continue;
      bytesLeft -= text->text.size();
      statements.push_back({SshConfig::Kind::EnterFile, {}, {}, {}});
      openFiles.push_back(canonical);
      if (auto done = parseText(text->text, path); !done) return done;
      openFiles.pop_back();
      statements.push_back({SshConfig::Kind::LeaveFile, {}, {}, {}});
    }
    return {};
  }

  base::Status charge(std::size_t cost, std::string_view name, int lineNumber) {
    if (bytesLeft < cost) {
      return lineError(name, lineNumber,
                       "the configuration with its includes is larger than " +
                           std::to_string(kMaxConfigBytes) + " bytes, counting " +
                           std::to_string(kIncludePatternCost) + " for each Include pattern and " +
                           std::to_string(kIncludedFileCost) + " for each file it names");
    }
    bytesLeft -= cost;
    return {};
  }

  const SshConfigScope& scope_;
};

base::Result<SshConfig> SshConfig::parse(std::string_view text, std::string_view name,
                                         const SshConfigScope& scope) {
  SshConfigParser parser(scope);
  parser.openFiles.push_back(canonicalPath(std::string(name)));
  parser.bytesLeft = kMaxConfigBytes - std::min(text.size(), kMaxConfigBytes);
  if (auto done = parser.parseText(text, name); !done) return std::unexpected(done.error());
  SshConfig config;
  config.statements_ = std::move(parser.statements);
  return config;
}

base::Result<SshConfig> SshConfig::load(const std::string& path, const SshConfigScope& scope) {
  auto text = readWholeFile(path, kMaxConfigBytes);
  if (!text) return std::unexpected(text.error());
  if (text->missing) return SshConfig{};
  return parse(text->text, path, scope);
}

std::optional<std::string> SshConfig::find(std::string_view alias, std::string_view keyword) const {
  std::string wanted = base::toLowerAscii(keyword);
  // An included file starts in the Host context of its Include line and
  // cannot change the context of the file that included it; inside a block
  // that does not apply, nothing of the included file applies either.
  bool active = true;
  bool neverMatch = false;
  std::vector<std::pair<bool, bool>> outer;
  for (const Statement& statement : statements_) {
    switch (statement.kind) {
      case Kind::Host:
        active = !neverMatch && hostLineMatches(statement.words, alias);
        break;
      case Kind::MatchAll:
        active = !neverMatch;
        break;
      case Kind::MatchOther:
        active = false;
        break;
      case Kind::Setting:
        if (active && statement.keyword == wanted) return statement.value;
        break;
      case Kind::EnterFile:
        outer.emplace_back(active, neverMatch);
        neverMatch = neverMatch || !active;
        break;
      case Kind::LeaveFile:
        std::tie(active, neverMatch) = outer.back();
        outer.pop_back();
        break;
    }
  }
  return std::nullopt;
}

SshConfigReader SshConfigReader::open(const SshConfigFiles& files) {
  SshConfigReader reader;
  auto add = [&reader](const std::string& path, const SshConfigScope& scope) {
    if (path.empty() || reader.error_) return;
    auto config = SshConfig::load(path, scope);
    if (config) {
      reader.configs_.push_back(std::move(*config));
    } else {
      reader.error_ = config.error();
    }
  };
  add(files.userFile, files.userScope);
  add(files.systemFile, files.systemScope);
  return reader;
}

base::Result<std::string> SshConfigReader::get(std::string_view alias,
                                               std::string_view keyword) const {
  if (error_) return std::unexpected(*error_);
  for (const SshConfig& config : configs_) {
    if (auto value = config.find(alias, keyword)) return *value;
  }
  if (base::toLowerAscii(keyword) == "identityfile") return std::string("~/.ssh/identity");
  return std::string();
}

namespace {

std::string currentHomeDir() {
  if (std::string home = base::homeFromUserDatabase(); !home.empty()) return home;
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

SshConfigFiles currentUserSshConfigFiles() {
  SshConfigFiles files;
  std::string home = currentHomeDir();
  if (!home.empty()) {
    files.userFile = home + "/.ssh/config";
    files.userScope = {home + "/.ssh", home, true};
  }
  files.systemFile = "/etc/ssh/ssh_config";
  files.systemScope = {"/etc/ssh", home, false};
  return files;
}

}  // namespace vexa::launch
