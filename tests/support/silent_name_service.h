#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "support/run_program.h"

// A name service that takes every query and answers none, for tests of the
// limits put on a name lookup: without one, a lookup ends only when the
// resolver gives up, after minutes here.
namespace vexa::testing {

// What ran in the silent child: its text, or why it could not run.
struct SilentRun {
  bool skipped = false;  // the namespaces could not be made here (not root, say)
  std::string text;      // what `body` returned, or the reason for the skip
  int status = -1;       // the child's wait status
};

namespace silent_detail {

inline void writeText(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// In the child: a network and mount namespace of its own, its loopback up, a
// UDP socket on 127.0.0.1:53 that never reads, and /etc/resolv.conf and
// /etc/nsswitch.conf replaced by files that send host names there alone (the
// hosts file first, which has no .test names). Empty, or why it failed.
inline std::string silence(const std::string& dir, int& held) {
  auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return failed("unshare");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("private mounts");
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) return failed("lo flags");
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) return failed("lo up");
  ::close(control);
  held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (held < 0 || ::bind(held, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
    return failed("bind 127.0.0.1:53");
  const std::string resolv = dir + "/resolv.conf";
  const std::string nsswitch = dir + "/nsswitch.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  std::ofstream(nsswitch) << "hosts: files dns\n";
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return failed("bind /etc/resolv.conf");
  if (::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
    return failed("bind /etc/nsswitch.conf");
  return "";
}

}  // namespace silent_detail

// Runs `body` in a child process whose name service never answers, and
// hands back what it returned. The child is ended by SIGALRM after
// `limitSeconds`, so a lookup without a limit of its own fails the test
// instead of holding it for minutes.
inline SilentRun withSilentNameService(const std::function<std::string()>& body,
                                       unsigned limitSeconds = 30) {
  SilentRun run;
  const TempDir dir;
  int channel[2] = {-1, -1};
  if (::pipe2(channel, O_CLOEXEC) != 0) return {true, "pipe: " + std::string(std::strerror(errno))};
  const pid_t child = ::fork();
  if (child < 0) return {true, "fork: " + std::string(std::strerror(errno))};
  if (child == 0) {
    ::close(channel[0]);
    int held = -1;
    const std::string why = silent_detail::silence(dir.path(), held);
    if (!why.empty()) {
      silent_detail::writeText(channel[1], "skip:" + why);
      ::_exit(0);
    }
    ::alarm(limitSeconds);
    silent_detail::writeText(channel[1], "ran:" + body());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  run.skipped = text.starts_with("skip:");
  run.text = text.substr(std::min<std::size_t>(text.find(':') + 1, text.size()));
  return run;
}

}  // namespace vexa::testing
