#pragma once

#include <string>
#include <string_view>

#include "access/records.h"
#include "base/result.h"

namespace vexa::access {

// Whether a tunnel answer can be used as it stands. Its address and port go
// onto a tool's command line (and, for rsync, into a shell line) and its
// fields into the "|"-separated knop ticket, so the service's word is not
// taken for any of them:
//   ip         an IPv4 or IPv6 literal, or a host name of letters, digits,
//              "-", "_" and "." that does not begin with "-" or "." and
//              whose last label is not a number (the resolver would read
//              "127.1" or "0x7f.1" as an IPv4 address in a short form);
//   port       1 to 65535;
//   remote_ip, token
//              no control character (C0, DEL, C1) and no "|".
// The error names the first field that fails, with its value quoted (the
// token's value excepted: it is a credential).
base::Status checkTunnel(const VPN& vpn);

// `answer`, a tunnel answer's text as it may be quoted in an error, with the
// value of every "token" member replaced by "***": every member whose key the
// record decoder would take the token from, escapes and case included. Works
// on text that is not valid JSON as far as it can be read.
std::string withTokenHidden(std::string_view answer);

}  // namespace vexa::access
