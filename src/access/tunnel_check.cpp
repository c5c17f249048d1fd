#include "access/tunnel_check.h"

#include <optional>
#include <string>
#include <string_view>

#include "access/ip_literal.h"
#include "access/json_decode.h"
#include "base/text.h"

namespace vexa::access {

namespace {

// Longest name DNS can carry in text form.
constexpr std::size_t kMaxHostName = 253;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A label that inet_aton and the resolvers read as a number: decimal, octal
// or "0x" hexadecimal. Where the last label is one, the whole name is taken
// for an IPv4 address in a short form ("127.1", "0x7f.1", "2130706433").
bool isNumericLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    label.remove_prefix(2);
    for (char c : label)
      if (!isHexDigit(c)) return false;
    return true;
  }
  if (label.empty()) return false;
  for (char c : label)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  if (text.front() == '-' || text.front() == '.') return false;
  std::string_view lastLabel = text;
  if (lastLabel.back() == '.') lastLabel.remove_suffix(1);
  if (const std::size_t dot = lastLabel.rfind('.'); dot != std::string_view::npos)
    lastLabel.remove_prefix(dot + 1);
  if (isNumericLabel(lastLabel)) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The ticket's fields are "|"-separated and the values are checked before
// anything decodes them, so the byte rule applies.
bool hasControlOrBar(std::string_view text) {
  return base::hasControlBytes(text) || text.find('|') != std::string_view::npos;
}

}  // namespace

base::Status checkTunnel(const VPN& vpn) {
  // A NUL would cut the address short for the tool while the ticket carries
  // all of it, so the literal test must see the whole text.
  const bool wholeText = vpn.IP.find('\0') == std::string::npos;
  if (!wholeText || !(readIPLiteral(vpn.IP, LiteralText::Whole) || isHostName(vpn.IP))) {
    return base::fail("ip " + base::quote(vpn.IP) + " is neither an IP address nor a host name");
  }
  if (vpn.Port < 1 || vpn.Port > 65535) {
    return base::fail("port " + std::to_string(vpn.Port) + " is not between 1 and 65535");
  }
  if (hasControlOrBar(vpn.RemoteIP)) {
    return base::fail("remote_ip " + base::quote(vpn.RemoteIP) +
                      " holds a control character or \"|\"");
  }
  if (hasControlOrBar(vpn.Token)) {
    return base::fail("token holds a control character or \"|\"");
  }
  return {};
}

std::string withTokenHidden(std::string_view answer) {
  std::string out;
  std::size_t i = 0;
  // A JSON string from its opening quote: where it ends (past the closing
  // quote, or the end of the text) and whether, as a key, it is the one the
  // record decoder takes the token from. The decoder unescapes the key and
  // compares it without regard to case, so "tok\u0065n" and "TO\u212aEN" are
  // the token as much as "token" is, and so they are here.
  auto readString = [&answer](std::size_t from, bool& isToken) {
    std::string text;
    std::size_t at = from + 1;
    for (; at < answer.size() && answer[at] != '"'; ++at) {
      if (answer[at] == '\\' && at + 1 < answer.size()) ++at;
      text += answer[at];
    }
    const std::size_t end = at < answer.size() ? at + 1 : at;
    const std::optional<std::string> key = decodeJsonString(answer.substr(from, end - from));
    // A string the decoder would not take is read with its escapes dropped,
    // as far as it goes.
    isToken = jsonKeyMatches(key.value_or(text), "token");
    return end;
  };
  auto skipBlanks = [&answer](std::size_t at) {
    while (at < answer.size() && isJsonBlank(answer[at]))
      ++at;
    return at;
  };
  while (i < answer.size()) {
    if (answer[i] != '"') {
      out += answer[i++];
      continue;
    }
    bool isToken = false;
    const std::size_t end = readString(i, isToken);
    out.append(answer.substr(i, end - i));
    i = end;
    const std::size_t colon = skipBlanks(i);
    if (!isToken || colon >= answer.size() || answer[colon] != ':') continue;
    const std::size_t value = skipBlanks(colon + 1);
    out.append(answer.substr(i, value - i));
    if (value >= answer.size()) break;
    // The value: a string, or anything up to the next member or the end.
    std::size_t valueEnd = value;
    if (answer[value] == '"') {
      bool ignored = false;
      valueEnd = readString(value, ignored);
    } else {
      while (valueEnd < answer.size() && answer[valueEnd] != ',' && answer[valueEnd] != '}')
        ++valueEnd;
    }
    out += "\"***\"";
    i = valueEnd;
  }
  return out;
}

}  // namespace vexa::access
