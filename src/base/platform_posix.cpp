// The portable ways of base/platform.h, in POSIX calls only: macOS has
// these, and a Linux build with VEXA_PORTABLE runs them under the whole
// test suite. Where the system offers something better that POSIX lacks,
// a header test (not a test of the system's name) picks it up.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<mach-o/dyld.h>)
#include <mach-o/dyld.h>
#define VEXA_HAS_NS_GET_EXECUTABLE_PATH 1
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/errno_text.h"
#include "base/platform.h"

namespace vexa::base {

namespace {

bool markNotInherited(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool markNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Closes `fd` after a failed set-up, keeping the errno of the failure.
int abandon(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// What the program was started as, and where, for ownProgramPath.
std::string startName;
std::string startFolder;

// The canonical form of an existing path, as the system's own answer would
// have it; empty when it does not resolve.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The path a shell would have started for the name argument zero holds:
// against the folder of the start when it holds a slash, else the first
// executable file of that name on PATH.
std::string pathFromStartName() {
  if (startName.empty()) return {};
  if (startName.find('/') != std::string::npos) {
    if (startName.front() == '/') return resolved(startName);
    return startFolder.empty() ? std::string() : resolved(startFolder + "/" + startName);
  }
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) return {};
  std::string_view rest(searchPath);
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = startFolder;
    if (!dir.empty() && dir.front() != '/') dir = startFolder + "/" + dir;
    const std::string candidate = dir + "/" + startName;
    if (!dir.empty() && isExecutableFile(candidate)) return resolved(candidate);
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

int socketNotInherited(int family, int type, int protocol) {
  const int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  return markNotInherited(fd) ? fd : abandon(fd);
}

int socketNotInheritedNonBlocking(int family, int type, int protocol) {
  const int fd = socketNotInherited(family, type, protocol);
  if (fd < 0) return -1;
  return markNonBlocking(fd) ? fd : abandon(fd);
}

int pipeNotInherited(int fds[2], bool nonBlocking) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (!markNotInherited(fds[i]) || (nonBlocking && !markNonBlocking(fds[i]))) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = error;
      return -1;
    }
  }
  return 0;
}

ssize_t receiveMessageNotInherited(int fd, msghdr* message) {
  const ssize_t n = ::recvmsg(fd, message, 0);
  if (n < 0 || message->msg_controllen == 0) return n;
  for (cmsghdr* header = CMSG_FIRSTHDR(message); header != nullptr;
       header = CMSG_NXTHDR(message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const auto* data = CMSG_DATA(header);
    const std::size_t count =
        (header->cmsg_len -
         static_cast<std::size_t>(data - reinterpret_cast<unsigned char*>(header))) /
        sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, data + i * sizeof(int), sizeof(int));
      markNotInherited(received);
    }
  }
  return n;
}

void markDescriptorsNotInherited() {
  // The descriptors that are open, where the system lists them (macOS and
  // Linux both do in /dev/fd); every possible one otherwise.
  if (DIR* listing = ::opendir("/dev/fd"); listing != nullptr) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
      markNotInherited(static_cast<int>(fd));
    }
    ::closedir(listing);
    return;
  }
  rlimit limit{};
  rlim_t highest = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    highest = limit.rlim_cur;
  if (highest > 65536) highest = 65536;
  for (int fd = 3; static_cast<rlim_t>(fd) < highest; ++fd)
    markNotInherited(fd);
}

// POSIX has no such request, nor has macOS (its process-exit events need a
// watcher that outlives the launcher).
void endWithParent(int, pid_t) {}

bool childrenEndWithParent() {
  return false;
}

bool peerHasClosed(int fd) {
  pollfd watch{fd, POLLIN, 0};
  if (::poll(&watch, 1, 0) <= 0) return false;
  if (watch.revents & (POLLHUP | POLLERR)) return true;
  // Readable: at the end, or with bytes waiting. Waiting bytes can hide the
  // end behind them, so the socket is asked once more to report readable
  // only with one byte more than waits now, which it does at the end of
  // the stream too (the low-water mark never holds back an end of file).
  char buffer[16384];
  ssize_t waiting = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  for (int round = 0; round < 4; ++round) {
    if (waiting == 0) return true;
    if (waiting < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    // More than a peer that is merely idle sends; it has not closed.
    if (waiting == static_cast<ssize_t>(sizeof buffer)) return false;
    int saved = 1;
    socklen_t length = sizeof saved;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &saved, &length) != 0) return false;
    const int wanted = static_cast<int>(waiting) + 1;
    int set = 0;
    length = sizeof set;
    // A system may cap the mark below what was asked (at the buffer's
    // size); then readable says nothing.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) != 0) return false;
    const bool capped =
        ::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &set, &length) != 0 || set < wanted;
    pollfd again{fd, POLLIN, 0};
    const int ready = capped ? 0 : ::poll(&again, 1, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &saved, sizeof saved);
    if (ready <= 0) return false;
    if (again.revents & (POLLHUP | POLLERR)) return true;
    // Readable again: the end, unless more bytes came meanwhile.
    const ssize_t now = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (now == waiting) return true;
    waiting = now;
  }
  return false;
}

Result<std::string> ownProgramPath() {
#ifdef VEXA_HAS_NS_GET_EXECUTABLE_PATH
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) == 0) {
    if (std::string found = resolved(path.data()); !found.empty()) return found;
  }
#endif
  if (std::string found = pathFromStartName(); !found.empty()) return found;
  return fail("cannot tell where this program is: started as " +
              (startName.empty() ? std::string("nothing") : "\"" + startName + "\"") +
              ", which names no program here");
}

void rememberProgramName(const char* argumentZero) {
  startName = argumentZero != nullptr ? argumentZero : "";
  char folder[PATH_MAX];
  if (::getcwd(folder, sizeof folder) != nullptr) startFolder = folder;
}

UniqueFd openFolderBelow(int dir, const std::string& entry) {
  return UniqueFd(::openat(dir, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openForStatus(int dir, const std::string& entry) {
  return UniqueFd(
      ::openat(dir, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

int changeMode(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}

}  // namespace vexa::base
