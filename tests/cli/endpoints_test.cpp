// Where the programs send their requests. The shipped program knows its
// endpoints from the build alone; only the test program takes them from its
// environment, and nothing of that may reach the shipped one.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access/catalog.h"
#include "support/test_services.h"

namespace vexa::cli {
namespace {

using nlohmann::json;
using testing::ProgramRun;
using testing::TempDir;
using testing::TestServices;

const std::vector<std::string> kEndpointVariables = {"VEXA_TEST_ACCESS_URL", "VEXA_TEST_KNOP_URL"};

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "host:port" of an https URL, as a client names it to a proxy.
std::string proxyTargetOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  std::string authority = rest.substr(0, rest.find('/'));
  return authority.find(':') == std::string::npos ? authority + ":443" : authority;
}

TEST(Endpoints, OnlyTheTestProgramNamesTheEnvironmentVariables) {
  struct Case {
    std::string program;
    bool names;
  };
  for (const Case& c :
       {Case{testing::programPath(), false}, Case{testing::testProgramPath(), true}}) {
    const std::string content = contentOf(c.program);
    ASSERT_FALSE(content.empty()) << c.program;
    for (const std::string& variable : kEndpointVariables)
      EXPECT_EQ(content.find(variable) != std::string::npos, c.names)
          << c.program << " " << variable;
  }
}

// Both programs are pointed at the local services and sent through their
// proxy, which logs where each one really goes: the test program to the
// services, the shipped program to its built-in access service (which the
// proxy refuses, so nothing leaves the machine).
TEST(Endpoints, TheShippedProgramGoesWhereItWasBuiltToWhateverTheEnvironmentSays) {
  const TestServices& services = TestServices::shared();
  auto [catalog, error] = access::getClusters();
  ASSERT_FALSE(error.has_value());
  ASSERT_FALSE(catalog.empty());
  struct Case {
    std::string program;
    std::string target;                 // what the proxy is asked to connect to
    std::vector<std::string> services;  // what the services log, in order
  };
  const std::vector<Case> cases = {
      {testing::testProgramPath(),
       "127.0.0.1:" + std::to_string(services.accessPort()),
       {"proxy", "routes"}},
      {testing::programPath(), proxyTargetOf(VEXA_SHIPPED_ACCESS_URL), {"proxy"}},
  };
  for (const Case& c : cases) {
    const std::string account = TestServices::uniqueAccount("endpoints");
    TempDir home;
    testing::RunOptions options = services.runOptions();
    options.setEnv["HOME"] = home.path();
    options.setEnv["https_proxy"] = services.proxyURL(account);
    const std::string key = home.write("id", "key", 0600);
    ProgramRun run = testing::runProgram(
        c.program, {"ssh", "-i", key, account + "@" + catalog.front().Short}, options);
    EXPECT_EQ(run.exitCode, 1) << c.program << "\n" << run.out << run.err;

    json log = services.requestLog(account);
    std::vector<std::string> seen;
    for (const json& entry : log)
      seen.push_back(entry.value("service", ""));
    EXPECT_EQ(seen, c.services) << c.program << ": " << log.dump();
    ASSERT_FALSE(log.empty()) << c.program;
    EXPECT_EQ(log[0].value("target", ""), c.target) << c.program;
  }
}

}  // namespace
}  // namespace vexa::cli
