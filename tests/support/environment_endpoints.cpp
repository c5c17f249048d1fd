// The test program's endpoints: what its environment names, read at every
// use, so that each test run points the program (and the library in the test
// binary) at services of its own. Unset, a URL is empty, and a request to it
// fails as malformed before it leaves the process. The static test program
// reads the user database VEXA_TEST_PASSWD names (the sandbox's own, as
// nss_wrapper gives the dynamic one), else /etc/passwd. The stall limit and
// the deadline alone are build settings (VEXA_TEST_HTTP_STALL_SECONDS,
// VEXA_TEST_HTTP_DEADLINE_SECONDS).
#include <cstdlib>

#include "base/endpoints.h"

namespace vexa::base {
namespace {
const char* fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

const char* accessBaseURL() {
  return fromEnvironment("VEXA_TEST_ACCESS_URL");
}
const char* knopURL() {
  return fromEnvironment("VEXA_TEST_KNOP_URL");
}
int httpStallSeconds() {
  return VEXA_TEST_HTTP_STALL_SECONDS;
}
int httpDeadlineSeconds() {
  return VEXA_TEST_HTTP_DEADLINE_SECONDS;
}
const char* userDatabaseFile() {
  const char* named = std::getenv("VEXA_TEST_PASSWD");
  return named && *named ? named : "/etc/passwd";
}
}  // namespace vexa::base
