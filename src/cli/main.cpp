#include "base/platform.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  vexa::base::rememberProgramName(argc > 0 ? argv[0] : nullptr);
  return vexa::cli::runMain(argc, argv);
}
