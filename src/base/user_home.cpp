#include "base/user_home.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/text.h"

namespace vexa::base {

std::string homeFromPasswdText(std::string_view text, uid_t uid) {
  for (const std::string& line : split(text, '\n')) {
    const std::vector<std::string> fields = split(line, ':');
    if (fields.size() < 7) continue;
    const std::string& id = fields[2];
    uid_t found = 0;
    const auto [rest, error] = std::from_chars(id.data(), id.data() + id.size(), found);
    if (error != std::errc() || rest != id.data() + id.size() || found != uid) continue;
    return fields[5];
  }
  return {};
}

}  // namespace vexa::base
