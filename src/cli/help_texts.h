#pragma once

#include <string_view>

// The user guide shown on the usage screens (UTF-8).
namespace vexa::cli {
extern const std::string_view progHelp;
extern const std::string_view sshHelp;
extern const std::string_view scpHelp;
extern const std::string_view sftpHelp;
extern const std::string_view sshfsHelp;
extern const std::string_view rsyncHelp;
// The commands for the user's own ssh client, which the program's usage
// screens do not list.
extern const std::string_view proxyHelp;
extern const std::string_view openHelp;
extern const std::string_view configHelp;
extern const std::string_view completionHelp;
}  // namespace vexa::cli
