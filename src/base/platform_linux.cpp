// The Linux ways of base/platform.h: flags that make a descriptor
// close-on-exec as it is made, close_range, the parent-death signal,
// POLLRDHUP, /proc/self and path-only descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/errno_text.h"
#include "base/platform.h"

namespace vexa::base {

int socketNotInherited(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

int socketNotInheritedNonBlocking(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int pipeNotInherited(int fds[2], bool nonBlocking) {
  return ::pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
}

ssize_t receiveMessageNotInherited(int fd, msghdr* message) {
  return ::recvmsg(fd, message, MSG_CMSG_CLOEXEC);
}

void markDescriptorsNotInherited() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Older kernels: the descriptors that are open, from the process's own list.
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(listing);
}

void endWithParent(int signo, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, signo) != 0) return;
  // A parent that ended before the request was made sends nothing; the
  // child is then already someone else's.
  if (::getppid() != parent) ::raise(signo);
}

bool childrenEndWithParent() {
  return true;
}

bool peerHasClosed(int fd) {
  pollfd watch{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&watch, 1, 0) <= 0) return false;
  if (watch.revents & (POLLHUP | POLLERR | POLLRDHUP)) return true;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result<std::string> ownProgramPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return fail("cannot tell where this program is: " + errnoText(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

void rememberProgramName(const char*) {}

UniqueFd openFolderBelow(int dir, const std::string& entry) {
  return UniqueFd(::openat(dir, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openForStatus(int dir, const std::string& entry) {
  return UniqueFd(::openat(dir, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// fchmod refuses a descriptor opened only as a path; its /proc link reaches
// the very same file.
int changeMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

}  // namespace vexa::base
