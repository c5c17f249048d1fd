#pragma once

#include <string>

#include "access/records.h"

namespace vexa::testing {

// A tunnel as the access service hands one out, with only what a launcher
// reads: `ip` (by default a documentation address, where nothing answers)
// and port 2222.
inline access::VPN tunnel(const std::string& ip = "192.0.2.7") {
  access::VPN vpn;
  vpn.IP = ip;
  vpn.Port = 2222;
  return vpn;
}

}  // namespace vexa::testing
