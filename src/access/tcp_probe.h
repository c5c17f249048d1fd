#pragma once

#include <cstdint>
#include <string>

namespace vexa::access {

// Five paced TCP connects to host:port; the average connect time of those that
// succeeded in whole milliseconds, or 0 when none did.
std::int64_t tcpingCheck(const std::string& host, std::int64_t port);

}  // namespace vexa::access
