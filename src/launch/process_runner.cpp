#include "launch/process_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/text.h"

extern char** environ;

namespace vexa::launch {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

std::string signalText(int signo, bool coreDumped) {
  std::string name = strsignal(signo);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  std::string text = "signal: " + name;
  if (coreDumped) text += " (core dumped)";
  return text;
}

}  // namespace

base::Result<std::string> lookPath(std::string_view name, std::string_view searchPath) {
  std::string wanted(name);
  if (base::contains(name, '/')) {
    if (isExecutableFile(wanted)) return wanted;
    return base::fail(base::quote(name) + ": no executable file at that path");
  }
  if (!name.empty()) {
    for (const std::string& dir : base::split(searchPath, ':')) {
      // An empty entry means the current directory, as in the shell.
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + wanted;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return base::fail(base::quote(name) + ": executable file not found in $PATH");
}

base::Result<std::string> lookPath(std::string_view name) {
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) return base::fail(base::quote(name) + ": no PATH to search");
  return lookPath(name, searchPath);
}

ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  // The child writes straight to the terminal; whatever we printed must be
  // out before it starts.
  std::cout.flush();
  std::fflush(stdout);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    // A missing file (or interpreter) is "not found" to the shells as well.
    int status = rc == ENOENT ? kStatusNotFound : kStatusCannotStart;
    return {status, "cannot start " + path + ": " + std::strerror(rc)};
  }

  int waitStatus = 0;
  while (waitpid(pid, &waitStatus, 0) < 0) {
    if (errno != EINTR) {
      return {kStatusCannotStart, "waiting for " + path + ": " + std::strerror(errno)};
    }
  }
  if (WIFSIGNALED(waitStatus)) {
    int signo = WTERMSIG(waitStatus);
    return {128 + signo, signalText(signo, WCOREDUMP(waitStatus))};
  }
  int code = WEXITSTATUS(waitStatus);
  if (code != 0) return {code, "exit status " + std::to_string(code)};
  return {0, std::nullopt};
}

int cmdRun(const base::Logger& logger, const std::string& name,
           const std::vector<std::string>& args) {
  base::Result<std::string> path = lookPath(name);
  if (!path) {
    logger.Msg(path.error().message);
    logger.Msg("cannot start " + base::quote(name) + ": no program path");
    return kStatusNotFound;
  }
  ChildOutcome outcome = runChild(*path, args);
  if (outcome.failure) logger.Msg(*outcome.failure);
  return outcome.status;
}

}  // namespace vexa::launch
