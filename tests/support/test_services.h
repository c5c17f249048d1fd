#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/run_program.h"

// The local access service and knop endpoint (tests/services/vexa_services.py).
// Under ctest every test of a run shares the run's own instance; a test
// program run by hand starts one of its own, which ends with it.
namespace vexa::testing {

class TestServices {
 public:
  // The instance of this test run, or, outside ctest, one started for this
  // process on first use. Throws std::runtime_error with the reason when
  // none can be had.
  static const TestServices& shared();

  ~TestServices();
  TestServices(const TestServices&) = delete;
  TestServices& operator=(const TestServices&) = delete;

  // The test CA that signed the server certificate, and an unrelated CA.
  const std::string& caFile() const { return caFile_; }
  const std::string& otherCaFile() const { return otherCaFile_; }

  int accessPort() const { return accessPort_; }
  int knopPort() const { return knopPort_; }
  // https://127.0.0.1:PORT, the origin of the access service and its control API.
  std::string accessOrigin() const;
  // The access-service base URL, as the test program is given it.
  std::string accessBaseURL() const;
  std::string knopURL() const;
  // The base URL on a loopback address the certificate does not name, or an
  // empty text when that address could not be bound.
  std::string mismatchedHostBaseURL() const;
  // Whether the services also listen on ::1.
  bool hasIPv6() const { return ipv6_; }
  // The CONNECT proxy of the services, with `user` as the proxy user name:
  // its requests are logged under that name (see requestLog).
  std::string proxyURL(const std::string& user) const;

  // Replaces the scenario of `account` and clears its log; returns the answer
  // ({"tunnel_ids": [...]}, one id per node in order).
  nlohmann::json setScenario(const std::string& account, const nlohmann::json& scenario) const;
  nlohmann::json setScenario(const std::string& account, const std::string& scenarioJson) const;
  // The requests received for `account` so far, oldest first.
  nlohmann::json requestLog(const std::string& account) const;

  // Environment for running the test program against the services: their
  // URLs (VEXA_TEST_ACCESS_URL, VEXA_TEST_KNOP_URL), the test CA as trust
  // store, and none of the variables that would add a proxy or another trust
  // store.
  std::map<std::string, std::string> environment() const;
  std::vector<std::string> unsetEnvironment() const;
  // RunOptions with that environment applied.
  RunOptions runOptions() const;
  // Applies that environment to this process (for tests that call the library).
  void useInThisProcess() const;

  // An account name no other test process uses, so that scenarios and logs
  // of parallel tests stay apart.
  static std::string uniqueAccount(const std::string& prefix = "acct");

 private:
  TestServices() = default;

  std::string stateDir_;
  std::string caFile_;
  std::string otherCaFile_;
  int accessPort_ = 0;
  int knopPort_ = 0;
  int proxyPort_ = 0;
  std::string mismatchHost_;
  bool ipv6_ = false;
  bool owned_ = false;  // started by this process, which stops it at exit
};

// The header names (lower-cased) of a logged request, in order.
std::vector<std::string> loggedHeaderNames(const nlohmann::json& entry);
// The value of header `name` (any case) of a logged request, or "" when absent.
std::string loggedHeader(const nlohmann::json& entry, const std::string& name);

}  // namespace vexa::testing
