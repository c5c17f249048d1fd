#include "launch/identity_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace vexa::launch {

namespace {

base::Error statError(const std::string& name) {
  return base::Error{"stat " + name + ": " + base::errnoText(errno)};
}

// Opens `entry` of the folder `dir` as a folder to go on from, never
// following a link. Search permission is all it needs where the system has a
// way to ask for only that; elsewhere it needs read permission as well.
base::UniqueFd openFolderBelow(int dir, const std::string& entry) {
#if defined(O_PATH)
  constexpr int kSearchOnly = O_PATH;
#elif defined(O_SEARCH)
  constexpr int kSearchOnly = O_SEARCH;
#else
  constexpr int kSearchOnly = O_RDONLY;
#endif
  return base::UniqueFd(
      ::openat(dir, entry.c_str(), kSearchOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the file `entry` of the folder `dir` without following a link. Only
// ever called for what was a regular file a moment ago; the descriptor's own
// status decides, should the name have been swapped since.
base::UniqueFd openForCheck(int dir, const std::string& entry) {
#ifdef O_PATH
  // A path-only descriptor opens nothing, so no driver or FIFO can act on
  // it, and a key its owner may not read (0200, 0000) can still be repaired.
  return base::UniqueFd(::openat(dir, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#else
  return base::UniqueFd(
      ::openat(dir, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
#endif
}

// The folder that holds the last component of `name`, reached one component
// at a time without following any link, and that last component. A link
// anywhere on the way (or a folder that cannot be opened) gives no folder:
// then the name may lead wherever the link's owner likes, and nothing
// reached through it is the user's to change.
struct Parent {
  base::UniqueFd owned;  // empty for the working directory
  int fd = AT_FDCWD;
  std::string last;
};
std::optional<Parent> parentWithoutLinks(const std::string& name) {
  Parent parent;
  std::size_t at = 0;
  if (name.starts_with('/')) {
    parent.owned = openFolderBelow(AT_FDCWD, "/");
    if (!parent.owned) return std::nullopt;
    parent.fd = parent.owned.get();
  }
  for (;;) {
    while (at < name.size() && name[at] == '/')
      ++at;
    const std::size_t slash = name.find('/', at);
    std::string entry = name.substr(at, slash == std::string::npos ? slash : slash - at);
    const std::size_t next = slash == std::string::npos ? name.size() : slash + 1;
    if (name.find_first_not_of('/', next) == std::string::npos) {
      parent.last = std::move(entry);
      return parent;
    }
    base::UniqueFd below = openFolderBelow(parent.fd, entry);
    if (!below) return std::nullopt;
    parent.owned = std::move(below);
    parent.fd = parent.owned.get();
    at = next;
  }
}

// fchmod refuses a descriptor opened only as a path; its /proc link reaches
// the very same file.
int changeMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
#ifdef O_PATH
  if (errno == EBADF) return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
#endif
  return -1;
}

// A key named through a link is used as it is, provided that the link leads
// to a regular file.
base::Status checkLinkTarget(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::unexpected(statError(name));
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  return {};
}

}  // namespace

base::Status CheckPubkeyPerm(const std::string& name) {
  struct stat named {};
  if (::lstat(name.c_str(), &named) != 0) return std::unexpected(statError(name));
  if (S_ISLNK(named.st_mode)) return checkLinkTarget(name);
  // Only a regular file can be a key; refusing anything else keeps a
  // mistyped option from changing the permissions of a folder or device.
  if (!S_ISREG(named.st_mode)) return base::fail(name + ": not a regular file");

  // A key reached through a folder's link is used as it is, as one named by
  // a link is: run as root, a link in someone else's folder could lead to
  // any file of the system.
  const std::optional<Parent> parent = parentWithoutLinks(name);
  if (!parent) return checkLinkTarget(name);

  // The check and the repair go through one descriptor, so the file that is
  // changed is the file that was looked at, even if the name is swapped
  // for another in between.
  const base::UniqueFd fd = openForCheck(parent->fd, parent->last);
  if (!fd) {
    if (errno == ELOOP) return checkLinkTarget(name);
    return std::unexpected(statError(name));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(statError(name));
  if (S_ISLNK(st.st_mode)) return checkLinkTarget(name);
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  if (st.st_mode == (S_IFREG | 0600)) return {};
  // A second name for the file or another owner means it may not be the
  // user's key at all: run as root, a link in someone's home could lead to
  // any file of the system. Such a key is left as it is, and ssh says what
  // it thinks of it.
  if (st.st_uid != ::geteuid() || st.st_nlink != 1) return {};
  if (changeMode(fd.get(), 0600) != 0) {
    return base::fail("chmod " + name + ": " + base::errnoText(errno));
  }
  return {};
}

}  // namespace vexa::launch
