// The only test source that is compiled with the build's own paths: every
// other test object is then the same in any checkout and build tree, so
// ccache hands it to a fresh clone instead of compiling it again.
#include "support/run_program.h"

namespace vexa::testing {

std::string programPath() {
  return VEXA_BINARY;
}

std::string sourceDir() {
  return VEXA_SOURCE_DIR;
}

std::string buildDir() {
  return VEXA_BUILD_DIR;
}

std::string testProgramPath() {
  return VEXA_TEST_BINARY;
}

}  // namespace vexa::testing
