#pragma once

#include <string>
#include <string_view>

namespace vexa::access {

// OpenSSL's text for the oldest error on this thread's error queue
// ("error:0200006E:rsa routines::data too large for key size"), or `fallback`
// when the queue is empty.
// Empties the queue, so that a later failure is not blamed on this one.
std::string takeOpensslError(std::string_view fallback);

}  // namespace vexa::access
