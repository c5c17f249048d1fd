#pragma once

#include <string_view>

namespace vexa::base {

// Writes every byte to `fd`, again after an interruption or a short write.
// Returns 0, or the errno of the write that failed (EIO when one wrote
// nothing).
int writeAll(int fd, std::string_view bytes);

}  // namespace vexa::base
