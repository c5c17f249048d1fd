#pragma once

#include <string>

#include "base/result.h"

namespace vexa::launch {

// A key file given on the command line may be used when it is a regular file
// (symbolic links followed); a regular file whose mode is not 0600 is set to
// 0600 first. Anything else (missing, a folder, a device) is refused untouched.
base::Status CheckPubkeyPerm(const std::string& name);

}  // namespace vexa::launch
