#pragma once

#include "access/records.h"
#include "base/result.h"

namespace vexa::access {

// Whether a tunnel answer can be used as it stands. Its address and port go
// onto a tool's command line (and, for rsync, into a shell line) and its
// fields into the "|"-separated knop ticket, so the service's word is not
// taken for any of them:
//   ip         an IPv4 or IPv6 literal, or a host name of letters, digits,
//              "-", "_" and "." that does not begin with "-" or ".";
//   port       1 to 65535;
//   remote_ip, token
//              no control character (C0, DEL, C1) and no "|".
// The error names the first field that fails, with its value quoted.
base::Status checkTunnel(const VPN& vpn);

}  // namespace vexa::access
