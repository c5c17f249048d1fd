#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexa::testing {

struct ProgramRun {
  int exitCode = -1;  // exit status, or 128+signal when a signal ended it
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
};

struct RunOptions {
  std::string input;                          // fed to standard input, then closed
  std::map<std::string, std::string> setEnv;  // added to / replacing the inherited environment
  std::vector<std::string> unsetEnv;          // removed from it
  std::optional<std::string> cwd;
  std::optional<std::string> argv0;  // argument zero; defaults to the path
  int timeoutSeconds = 60;           // killed (and reported as 128+9) after this
};

// Runs `path` with `args` and collects its output and status.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Where this build's files are (tests/support/build_paths.cpp): the built
// vexa_cloud, the checkout, the build tree.
std::string programPath();
std::string sourceDir();
std::string buildDir();
// The same program built against the local test services (see tests/services).
std::string testProgramPath();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name (creating parent folders) and returns the full path.
  std::string write(const std::string& name, const std::string& content, int mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace vexa::testing
