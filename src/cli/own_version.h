#pragma once

#include <string>

#include "cli/man_page.h"

namespace vexa::cli {

// "vexa_cloud Version v2.8.1-<revision> (<build stamp>)", without a newline.
std::string VersionString();

// This build's release and the day of its build stamp, for --help-man.
ManPageStamp ownManPageStamp();

}  // namespace vexa::cli
