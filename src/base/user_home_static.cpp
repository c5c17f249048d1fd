#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/endpoints.h"
#include "base/user_home.h"

namespace vexa::base {

// A static program cannot load the name-service modules of the system it runs
// on (they are built against that system's C library), so it reads the local
// user database itself; a user whom only a directory service knows gets the
// HOME fallback of the caller.
std::string homeFromUserDatabase() {
  std::ifstream file(userDatabaseFile());
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return homeFromPasswdText(text.str(), ::getuid());
}

}  // namespace vexa::base
