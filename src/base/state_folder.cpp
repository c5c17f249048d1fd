#include "base/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/errno_text.h"
#include "base/user_home.h"

namespace vexa::base {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// An absolute path from the environment, else nothing.
std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// mkdir -p for the folders above `path`: the missing ones are made private,
// as the base directory convention asks; those that exist, links included,
// are the user's own arrangement and left as they are.
Status makeParents(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return fail("cannot make " + parent + ": " + errnoText(errno));
    }
  }
  return {};
}

}  // namespace

Result<std::string> stateFolderPath() {
  std::string base = absoluteVariable("XDG_STATE_HOME");
  if (base.empty()) {
    std::string home = absoluteVariable("HOME");
    if (home.empty()) home = homeFromUserDatabase();
    if (home.empty() || home[0] != '/') {
      return fail("no home folder: HOME is not set and the user database names none");
    }
    base = withoutTrailingSlashes(home) + "/.local/state";
  }
  return withoutTrailingSlashes(base) + "/vexa_cloud";
}

std::string tildePath(const std::string& path) {
  const std::string home = withoutTrailingSlashes(absoluteVariable("HOME"));
  if (home.size() > 1 && path.starts_with(home + "/")) return "~" + path.substr(home.size());
  return path;
}

Result<StateFolder> openStateFolder() {
  Result<std::string> path = stateFolderPath();
  if (!path) return std::unexpected(path.error());
  if (Status parents = makeParents(*path); !parents) return std::unexpected(parents.error());
  if (::mkdir(path->c_str(), kFolderMode) != 0 && errno != EEXIST) {
    return fail("cannot make " + *path + ": " + errnoText(errno));
  }
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    struct stat there {};
    if (::lstat(path->c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
      return fail(*path + " is a link, not a folder of its own");
    }
    if (error == ENOTDIR) return fail(*path + " is not a folder");
    return fail("cannot open " + *path + ": " + errnoText(error));
  }
  struct stat seen {};
  if (::fstat(fd.get(), &seen) != 0) return fail("cannot check " + *path + ": " + errnoText(errno));
  if (seen.st_uid != ::geteuid()) return fail(*path + " belongs to another user");
  if ((seen.st_mode & 07777) != kFolderMode && ::fchmod(fd.get(), kFolderMode) != 0) {
    return fail("cannot make " + *path + " private: " + errnoText(errno));
  }
  return StateFolder{std::move(fd), std::move(*path)};
}

Result<UniqueFd> openStateFile(const StateFolder& folder, const std::string& name, bool append) {
  const std::string path = folder.path + "/" + name;
  // O_NONBLOCK: a FIFO planted in its place must not hold us; it is refused
  // below like anything else that is not a regular file.
  const int access = append ? O_WRONLY | O_APPEND : O_RDWR;
  UniqueFd fd(::openat(folder.fd.get(), name.c_str(),
                       access | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                       kFileMode));
  if (!fd) {
    if (errno == ELOOP) return fail(path + " is a link");
    return fail("cannot open " + path + ": " + errnoText(errno));
  }
  struct stat seen {};
  if (::fstat(fd.get(), &seen) != 0) return fail("cannot check " + path + ": " + errnoText(errno));
  if (!S_ISREG(seen.st_mode)) return fail(path + " is not a regular file");
  if (seen.st_uid != ::geteuid()) return fail(path + " belongs to another user");
  if (seen.st_nlink != 1) return fail(path + " has other names (hard links)");
  if ((seen.st_mode & 07777) != kFileMode && ::fchmod(fd.get(), kFileMode) != 0) {
    return fail("cannot make " + path + " private: " + errnoText(errno));
  }
  return fd;
}

}  // namespace vexa::base
