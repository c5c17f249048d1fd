#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/test_services.h"

namespace vexa::testing {

// A fixture against the local services: the run's instance, its environment
// in this process (URLs, test CA, no proxy), and an account of the test's
// own, so that its scenario and request log stay apart from those of the
// tests running beside it. A fixture with more to set up calls
// ServicesTest::SetUp() first.
class ServicesTest : public ::testing::Test {
 protected:
  // `accountPrefix` starts the account's name, so that the services' log
  // tells which suite an account belongs to.
  explicit ServicesTest(std::string accountPrefix) : accountPrefix_(std::move(accountPrefix)) {}

  void SetUp() override {
    services_ = &TestServices::shared();
    services_->useInThisProcess();
    account_ = TestServices::uniqueAccount(accountPrefix_);
  }

  const TestServices* services_ = nullptr;
  std::string account_;

 private:
  std::string accountPrefix_;
};

}  // namespace vexa::testing
