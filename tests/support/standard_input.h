#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace vexa::testing {

// Puts `text` behind descriptor 0 for one scope, through a pipe whose writing
// end is closed, so a reader sees exactly the text and then the end of input.
// The original standard input comes back when the scope ends. The text must
// fit in the pipe (small dialogue inputs do).
class StandardInputFromText {
 public:
  explicit StandardInputFromText(const std::string& text) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(ends[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::close(ends[1]);
    saved_ = ::dup(STDIN_FILENO);
    ready_ = saved_ >= 0 && written == text.size() && ::dup2(ends[0], STDIN_FILENO) == STDIN_FILENO;
    ::close(ends[0]);
  }
  StandardInputFromText(const StandardInputFromText&) = delete;
  StandardInputFromText& operator=(const StandardInputFromText&) = delete;
  ~StandardInputFromText() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
  }

  // False when the swap could not be made; the test should stop then.
  bool ready() const { return ready_; }

  // Whatever the code under test left unread.
  static std::string rest() {
    std::string text;
    char block[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
      if (n <= 0) break;
      text.append(block, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int saved_ = -1;
  bool ready_ = false;
};

}  // namespace vexa::testing
