#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "access/catalog.h"
#include "cli/command_table.h"

namespace vexa::cli {

// The names a user may type after "user@": every entry's lower-cased short
// and long name, in catalog order, each once.
std::vector<std::string> centerNames(const std::vector<access::cluster>& catalog);

// The data block of the bash script (completion/vexa_cloud.bash): the
// commands, the flags with what their values are completed from, the
// arguments' kinds and the centers. It is also the text of the committed
// completion/vexa_cloud.data.bash, header line included.
std::string bashCompletionData(const AppSpec& app, const std::vector<std::string>& centers);

// The same for zsh (completion/_vexa_cloud): the centers, the command list,
// and one array of _arguments specs per command.
std::string zshCompletionData(const AppSpec& app, const std::vector<std::string>& centers);

// The completion script the package installs for `shell`, as built into the
// program; empty for a shell it has none for.
std::string completionScript(std::string_view shell);

}  // namespace vexa::cli
