#include "access/tunnel_check.h"

#include <arpa/inet.h>

#include <string>
#include <string_view>

#include "base/text.h"

namespace vexa::access {

namespace {

// Longest name DNS can carry in text form.
constexpr std::size_t kMaxHostName = 253;

bool isIPLiteral(const std::string& text) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, text.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  if (text.front() == '-' || text.front() == '.') return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// C0 controls and DEL as bytes, C1 controls as their UTF-8 encoding (C2 80 to
// C2 9F); a stray byte of that range on its own is no character and passes.
bool hasControlOrBar(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '|') return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

base::Status checkTunnel(const VPN& vpn) {
  // A NUL would cut the address short for the tool while the ticket carries
  // all of it, so the literal test must see the whole text.
  const bool wholeText = vpn.IP.find('\0') == std::string::npos;
  if (!wholeText || !(isIPLiteral(vpn.IP) || isHostName(vpn.IP))) {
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
    return base::fail("token " + base::quote(vpn.Token) + " holds a control character or \"|\"");
  }
  return {};
}

}  // namespace vexa::access
