#include "launch/identity_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace vexa::launch {

namespace {

// Opens what `name` names, following symbolic links. Nothing is read; the
// descriptor is only looked at and changed (non-blocking, so that a FIFO
// cannot hold the check up).
base::UniqueFd openForCheck(const std::string& name) {
  base::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
#ifdef O_PATH
  // A key its owner may not read (0200, 0000) is still the owner's to repair.
  if (!fd && errno == EACCES) fd = base::UniqueFd(::open(name.c_str(), O_PATH | O_CLOEXEC));
#endif
  return fd;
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

}  // namespace

base::Status CheckPubkeyPerm(const std::string& name) {
  // The check and the repair go through one descriptor, so the file that is
  // changed is the file that was looked at, even if the name is swapped
  // for another in between.
  const base::UniqueFd fd = openForCheck(name);
  if (!fd) return base::fail("stat " + name + ": " + base::errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::fail("stat " + name + ": " + base::errnoText(errno));
  }
  // Only a regular file can be a key; refusing anything else keeps a
  // mistyped option from changing the permissions of a folder or device.
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  if (st.st_mode == (S_IFREG | 0600)) return {};
  if (changeMode(fd.get(), 0600) != 0) {
    return base::fail("chmod " + name + ": " + base::errnoText(errno));
  }
  return {};
}

}  // namespace vexa::launch
