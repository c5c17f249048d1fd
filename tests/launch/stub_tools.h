#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.h"

// A private search path of stand-in tools (tests/fixtures/stub_tools) that
// record their arguments, plus the shell, for tests that start programs.
namespace vexa::launch::testing {

// The recorder script every stub name links to.
inline std::string recorderScript() {
  return vexa::testing::sourceDir() + "/tests/fixtures/stub_tools/record_argv";
}

class StubTools {
 public:
  // A folder holding each of `names` as a link to the recorder, and "sh".
  explicit StubTools(const std::vector<std::string>& names) {
    namespace fs = std::filesystem;
    fs::create_directories(binDir());
    fs::create_directories(recordDir());
    for (const std::string& name : names)
      fs::create_symlink(recorderScript(), binDir() + "/" + name);
    fs::create_symlink("/bin/sh", binDir() + "/sh");
  }

  std::string binDir() const { return dir_.path() + "/bin"; }
  std::string recordDir() const { return dir_.path() + "/record"; }
  const vexa::testing::TempDir& dir() const { return dir_; }

  // Adds a file `name` with `content` and `mode` to the search path.
  std::string addProgram(const std::string& name, const std::string& content, int mode) const {
    return dir_.write("bin/" + name, content, mode);
  }

  // The last call of `name`: argument zero first. Nothing when never called.
  std::optional<std::vector<std::string>> argv(const std::string& name) const {
    std::ifstream in(recordDir() + "/" + name + ".argv", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> words;
    std::string word;
    for (char c : text.str()) {
      if (c == '\0') {
        words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    return words;
  }

  // How often `name` was called.
  int calls(const std::string& name) const {
    std::ifstream in(recordDir() + "/" + name + ".calls");
    int count = 0;
    for (std::string line; std::getline(in, line);)
      ++count;
    return count;
  }

 private:
  vexa::testing::TempDir dir_;
};

// Sets or removes environment variables of this process for one scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vexa::launch::testing
