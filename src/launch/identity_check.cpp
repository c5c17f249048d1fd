#include "launch/identity_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/errno_text.h"
#include "base/platform.h"
#include "base/unique_fd.h"

namespace vexa::launch {

namespace {

base::Error statError(const std::string& name) {
  return base::Error{"stat " + name + ": " + base::errnoText(errno)};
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
    parent.owned = base::openFolderBelow(AT_FDCWD, "/");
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
    base::UniqueFd below = base::openFolderBelow(parent.fd, entry);
    if (!below) return std::nullopt;
    parent.owned = std::move(below);
    parent.fd = parent.owned.get();
    at = next;
  }
}

// A key named through a link is used as it is, provided that the link leads
// to a regular file.
base::Status checkLinkTarget(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::unexpected(statError(name));
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  return {};
}

// A key is the user's to repair when it is a regular file of the user's
// own with no second name: run as root, a link in someone's home could lead
// to any file of the system. Anything else is left as it is, and ssh says
// what it thinks of it.
bool repairable(const struct stat& st) {
  return st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// The repair of a key that cannot be opened where the system opens a file
// only to read it (or write it): its owner's own 0200 or 0000 key, say. It
// goes by name, with the status taken without following a link; the name
// could be swapped for another file between the two, but as the open was
// refused, we hold no privilege over files that are not ours, and the
// change can reach no file we could not change anyway.
base::Status repairByName(const Parent& parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent.fd, parent.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(statError(name));
  if (S_ISLNK(st.st_mode)) return checkLinkTarget(name);
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  if (st.st_mode == (S_IFREG | 0600) || !repairable(st)) return {};
  if (::fchmodat(parent.fd, parent.last.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail("chmod " + name + ": " + base::errnoText(errno));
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
  const base::UniqueFd fd = base::openForStatus(parent->fd, parent->last);
  if (!fd) {
    if (errno == ELOOP) return checkLinkTarget(name);
    if (errno == EACCES) return repairByName(*parent, name);
    return std::unexpected(statError(name));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(statError(name));
  if (S_ISLNK(st.st_mode)) return checkLinkTarget(name);
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  if (st.st_mode == (S_IFREG | 0600)) return {};
  if (!repairable(st)) return {};
  if (base::changeMode(fd.get(), 0600) != 0) {
    return base::fail("chmod " + name + ": " + base::errnoText(errno));
  }
  return {};
}

}  // namespace vexa::launch
