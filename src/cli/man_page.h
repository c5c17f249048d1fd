#pragma once

#include <string>

#include "cli/command_table.h"

namespace vexa::cli {

// The whole command table as a roff manual page (section 1) for --help-man.
std::string manPage(const AppSpec& app);

}  // namespace vexa::cli
