#pragma once

#include <string_view>

namespace vexa::access {

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or
// an empty text for a code without one.
std::string_view standardStatusText(long code);

}  // namespace vexa::access
