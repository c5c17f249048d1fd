#include "launch/launch_sequence.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/catalog.h"
#include "access/loopback_sockets.h"
#include "support/test_services.h"

namespace vexa::launch {
namespace {

using access::loopback::acceptWaiting;
using access::loopback::bindLoopback;
using nlohmann::json;

// A launch against the local access service, with a knop endpoint that is a
// bare listener of the test's own, so that every connection to it shows.
class KnopConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = &testing::TestServices::shared();
    services_->useInThisProcess();
    account_ = testing::TestServices::uniqueAccount("early-knop");
    knop_ = bindLoopback(AF_INET, 16);
    ASSERT_NE(knop_, nullptr);
    const std::string url = "https://127.0.0.1:" + std::to_string(knop_->port) + "/api/v1/knop";
    setenv("VEXA_TEST_KNOP_URL", url.c_str(), 1);
    catalog_ = access::makeCatalog({
        {"TICKETLESS", "tl", "ticketless", false, "no ticket"},
        {"TICKETED", "tk", "ticketed", true, "ticket"},
    });
    // A node nobody listens on: refused at once.
    closed_ = bindLoopback(AF_INET, std::nullopt);
    ASSERT_NE(closed_, nullptr);
    services_->setScenario(account_,
                           json{{"nodes", {{{"ip", "127.0.0.1"}, {"port", closed_->port}}}}});
  }

  // Connections that reached the knop listener, waiting up to `grace` for
  // the first.
  int knopConnections(std::chrono::milliseconds grace) {
    int count = acceptWaiting(*knop_);
    for (auto waited = std::chrono::milliseconds(0); count == 0 && waited < grace;
         waited += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      count = acceptWaiting(*knop_);
    }
    return count;
  }

  std::optional<Tunnel> open(const std::string& center) {
    return openTunnel(base::Logger([this](std::string_view line) { logged_ += line; }),
                      TunnelRequest{center, kOperateTerminal, account_, false, false}, catalog_);
  }

  const testing::TestServices* services_ = nullptr;
  std::string account_;
  std::unique_ptr<access::loopback::Loopback> knop_;
  std::unique_ptr<access::loopback::Loopback> closed_;
  std::string logged_;
  access::Catalog catalog_;
};

TEST_F(KnopConnectionTest, ACenterWithoutATicketOpensNoKnopConnection) {
  std::optional<Tunnel> tunnel = open("tl");
  ASSERT_TRUE(tunnel.has_value()) << logged_;
  EXPECT_EQ(tunnel->knopConnection, nullptr);
  EXPECT_TRUE(
      announceTunnel(base::Logger([this](std::string_view line) { logged_ += line; }), *tunnel));
  tunnel.reset();
  EXPECT_EQ(knopConnections(std::chrono::milliseconds(300)), 0);
  EXPECT_EQ(logged_, "");
}

TEST_F(KnopConnectionTest, ACenterWithATicketConnectsBeforeTheTicketIsDue) {
  std::optional<Tunnel> tunnel = open("tk");
  ASSERT_TRUE(tunnel.has_value()) << logged_;
  EXPECT_NE(tunnel->knopConnection, nullptr);
  EXPECT_EQ(knopConnections(std::chrono::seconds(10)), 1);
  tunnel.reset();  // given up unsent
  EXPECT_EQ(logged_, "");
}

}  // namespace
}  // namespace vexa::launch
