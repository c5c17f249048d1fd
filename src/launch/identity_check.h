#pragma once

#include <string>

#include "base/result.h"

namespace vexa::launch {

// A key file given on the command line may be used when it is a regular file
// (a symbolic link is followed for this check only). A regular file whose mode
// is not 0600 is set to 0600 first, but only when no link is met on its path
// (a folder's link included), it has no second name and it belongs to the
// user running the program (the effective user); any other key is used as it
// is. Anything else (missing, a folder, a device) is refused
// untouched.
base::Status CheckPubkeyPerm(const std::string& name);

}  // namespace vexa::launch
