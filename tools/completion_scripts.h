#pragma once

#include <string>
#include <vector>

#include "access/catalog.h"
#include "cli/command_table.h"

namespace vexa::tools {

// The names a user may type after "user@": every entry's lower-cased short
// and long name, in catalog order, each once.
std::vector<std::string> centerNames(const std::vector<access::cluster>& catalog);

// A bash completion script for the program, defining the function
// `_vexa_cloud` and registering it with `complete`.
std::string bashCompletion(const cli::AppSpec& app, const std::vector<std::string>& centers);

// A zsh completion function file (`#compdef vexa_cloud`) for an fpath folder.
std::string zshCompletion(const cli::AppSpec& app, const std::vector<std::string>& centers);

}  // namespace vexa::tools
