#pragma once

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

// The program's one folder of its own, for what outlives a run (a record of
// failures that nobody saw, locks between runs): $XDG_STATE_HOME/vexa_cloud,
// or ~/.local/state/vexa_cloud when that variable is unset, empty or not an
// absolute path.
namespace vexa::base {

struct StateFolder {
  UniqueFd fd;       // the folder itself, for the *at calls of its files
  std::string path;  // as the user would look for it
};

// The folder's path from the environment (HOME, else the user database);
// nothing is looked at on disk.
Result<std::string> stateFolderPath();

// `path` with the home folder (HOME) written as ~, as the user would type it.
std::string tildePath(const std::string& path);

// Opens the folder, made first (with any missing parent, mode 0700) when it
// is not there. Only a real directory of the user's own serves, never a link
// to one, and it is kept at 0700: what is in it may name accounts and
// centers. The files in it are to be opened with O_NOFOLLOW through `fd`.
Result<StateFolder> openStateFolder();

// Opens (creating it 0600) the regular file `name` of `folder` for
// appending, or for reading and writing when `append` is false. A link in
// its place, another user's file or one with other names (a hard link
// planted beside) is refused; the file is kept at 0600.
Result<UniqueFd> openStateFile(const StateFolder& folder, const std::string& name, bool append);

}  // namespace vexa::base
