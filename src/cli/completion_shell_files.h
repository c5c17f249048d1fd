#pragma once

#include <string_view>

namespace vexa::cli {

// completion/vexa_cloud.bash and completion/_vexa_cloud as the build found
// them, data marker included, so that the program can print its scripts.
extern const std::string_view bashCompletionShell;
extern const std::string_view zshCompletionShell;

}  // namespace vexa::cli
