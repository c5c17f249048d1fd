#pragma once

#include <string_view>

namespace vexa::cli {

// The completion scripts as the build put them together for the package
// (cmake/CompletionFiles.cmake), so that the program prints the very scripts
// the package installs.
extern const std::string_view bashCompletionScript;
extern const std::string_view zshCompletionScript;

}  // namespace vexa::cli
