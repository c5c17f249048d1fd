#include "launch/ssh_config_check.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/errno_text.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace vexa::launch {
namespace {

// ssh -G prints a few kilobytes; what is far beyond that is no answer of it.
constexpr std::size_t kMaxOutputBytes = 1024 * 1024;

struct Captured {
  std::string out;
  std::string err;
  int waitStatus = 0;
};

// Starts `argv` with standard input from /dev/null and reads both of its
// output streams to their end, then reaps it.
base::Result<Captured> runCaptured(const std::string& path, std::vector<std::string> words) {
  int outPipe[2];
  int errPipe[2];
  if (base::pipeNotInherited(outPipe, false) != 0)
    return base::fail("pipe: " + base::errnoText(errno));
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (base::pipeNotInherited(errPipe, false) != 0)
    return base::fail("pipe: " + base::errnoText(errno));
  base::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
    return base::fail("cannot start " + path + ": " + base::errnoText(rc));
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::fail("cannot start " + path + ": " + base::errnoText(rc));
  outWrite = base::UniqueFd();
  errWrite = base::UniqueFd();

  Captured captured;
  pollfd streams[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* into[2] = {&captured.out, &captured.err};
  bool tooLong = false;
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || into[i]->size() > kMaxOutputBytes) {
        tooLong = tooLong || n > 0;
        streams[i].fd = -1;
        continue;
      }
      into[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whatever it still writes goes nowhere.
  outRead = base::UniqueFd();
  errRead = base::UniqueFd();
  while (::waitpid(pid, &captured.waitStatus, 0) < 0) {
    if (errno != EINTR) return base::fail("waiting for " + path + ": " + base::errnoText(errno));
  }
  if (tooLong)
    return base::fail(path + " wrote more than " + std::to_string(kMaxOutputBytes) + " bytes");
  return captured;
}

std::string firstLine(const std::string& text) {
  for (const std::string& line : base::split(text, '\n')) {
    if (!line.empty()) return line;
  }
  return {};
}

}  // namespace

base::Result<SshOptions> sshEffectiveOptions(const std::string& ssh, const std::string& configFile,
                                             const std::string& alias) {
  const std::string failing = "ssh -G " + alias + " fails: ";
  base::Result<Captured> run = runCaptured(ssh, {ssh, "-G", "-F", configFile, "--", alias});
  if (!run) return base::fail(failing + run.error().message);
  if (!WIFEXITED(run->waitStatus) || WEXITSTATUS(run->waitStatus) != 0) {
    std::string said = firstLine(run->err);
    if (said.empty()) {
      said = WIFEXITED(run->waitStatus)
                 ? "exit status " + std::to_string(WEXITSTATUS(run->waitStatus))
                 : "signal " + std::to_string(WTERMSIG(run->waitStatus));
    }
    return base::fail(failing + said);
  }
  SshOptions options;
  for (const std::string& line : base::split(run->out, '\n')) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0) continue;
    // Options given more than once (identityfile) come in order; the first serves.
    options.emplace(line.substr(0, blank), line.substr(blank + 1));
  }
  return options;
}

}  // namespace vexa::launch
