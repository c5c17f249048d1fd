#pragma once

#include <string>
#include <string_view>

namespace vexa::launch {

// `text` as one word of an ssh configuration line (a file's, or the value of
// `-o KEYWORD=VALUE`, which ssh splits the same way): in double quotes, with
// a backslash before a backslash or a double quote, which is what ssh's word
// splitting takes away again. A blank, a single quote or a "#" inside double
// quotes is an ordinary character to it; a line feed ends the line whatever
// the quotes, so callers keep it out.
inline std::string sshQuotedWord(std::string_view text) {
  std::string word = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') word += '\\';
    word += c;
  }
  word += '"';
  return word;
}

}  // namespace vexa::launch
