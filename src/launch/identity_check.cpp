#include "launch/identity_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vexa::launch {

base::Status CheckPubkeyPerm(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    return base::fail("stat " + name + ": " + std::strerror(errno));
  }
  // Only a regular file can be a key; refusing anything else keeps a
  // mistyped option from changing the permissions of a folder or device.
  if (!S_ISREG(st.st_mode)) return base::fail(name + ": not a regular file");
  if (st.st_mode == (S_IFREG | 0600)) return {};
  if (::chmod(name.c_str(), 0600) != 0) {
    return base::fail("chmod " + name + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace vexa::launch
