#include "cli/entry.h"

namespace vexa::cli {

int runMain(int, char**) { return 0; }

}  // namespace vexa::cli
