#include "cli/help_texts.h"

namespace vexa::cli {
const std::string_view progHelp = "\nvexa_cloud\n";
const std::string_view sshHelp = "\nssh\n";
const std::string_view scpHelp = "\nscp\n";
const std::string_view sftpHelp = "\nsftp\n";
const std::string_view sshfsHelp = "\nsshfs\n";
const std::string_view rsyncHelp = "rsync";
}  // namespace vexa::cli
