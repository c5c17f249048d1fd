#include "launch/identity_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace vexa::launch {

namespace {

base::Error statError(const std::string& name) {
  return base::Error{"stat " + name + ": " + base::errnoText(errno)};
}

// Opens the last component of `name` without following a link. Only ever
// called for what was a regular file a moment ago; the descriptor's own
// status decides, should the name have been swapped since.
base::UniqueFd openForCheck(const std::string& name) {
#ifdef O_PATH
  // A path-only descriptor opens nothing, so no driver or FIFO can act on
  // it, and a key its owner may not read (0200, 0000) can still be repaired.
  return base::UniqueFd(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#else
  return base::UniqueFd(
      ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
#endif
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

  // The check and the repair go through one descriptor, so the file that is
  // changed is the file that was looked at, even if the name is swapped
  // for another in between.
  const base::UniqueFd fd = openForCheck(name);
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
