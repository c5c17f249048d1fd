#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vexa::launch {

// The value of `keyword` for the host alias `alias` from the user's
// ~/.ssh/config, then /etc/ssh/ssh_config (each read once per process), or
// the built-in default ("~/.ssh/identity" for identityfile, else empty).
base::Result<std::string> sshConfigGet(std::string_view alias, std::string_view keyword);

}  // namespace vexa::launch
