#pragma once

#include <string>

// The options every launcher's request shares, as the command table fills
// them; each tool's request adds its own fields beside them.
namespace vexa::launch {

struct CommonOptions {
  std::string identity{};  // the key file given with -i, else empty
  bool ipv6 = false;       // relays with IPv6 addresses only
  bool select = false;     // the user picks the relay
  bool debug = false;      // the tools' own -vvv

  bool operator==(const CommonOptions&) const = default;
};

}  // namespace vexa::launch
