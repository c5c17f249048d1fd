#include "base/user_home.h"

#include <charconv>
#include <vector>

namespace vexa::base {

std::string homeFromPasswdText(std::string_view text, uid_t uid) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const std::size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 7 || fields[2].empty()) continue;
    uid_t found = 0;
    const auto [rest, error] =
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), found);
    if (error != std::errc() || rest != fields[2].data() + fields[2].size() || found != uid)
      continue;
    return std::string(fields[5]);
  }
  return {};
}

}  // namespace vexa::base
