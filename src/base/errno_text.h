#pragma once

#include <string>

namespace vexa::base {

// The C library's message for an errno value ("No such file or directory"),
// safe to call from any thread.
std::string errnoText(int code);

}  // namespace vexa::base
