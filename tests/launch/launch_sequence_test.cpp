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

// A launch whose caller has gone away stops where it next asks, with the
// reason logged: before the tunnel query, the tunnel is not fetched; before
// the ticket, it is not spent; and nothing is started.
TEST(LaunchStillWanted, ALaunchNoLongerWantedStopsBeforeTheTunnelQueryOrTheTicket) {
  const testing::TestServices& services = testing::TestServices::shared();
  services.useInThisProcess();
  const std::string account = testing::TestServices::uniqueAccount("wanted");
  std::string center;
  for (const access::cluster& entry : access::getClusters().first) {
    if (entry.Knop) {
      center = entry.Short;
      break;
    }
  }
  ASSERT_FALSE(center.empty()) << "no catalog entry takes a ticket";
  struct Case {
    int refusedAt;  // the question answered with a refusal; 0 for none
    std::vector<std::string> asked;
    int status;
  };
  const std::vector<Case> cases = {
      {1, {"routes"}, kStatusLaunchFailed},
      {2, {"routes", "tunnel"}, kStatusLaunchFailed},
      {0, {"routes", "tunnel", "knop"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusedAt);
    // One node that answers the probe (the service's own port); the tunnel is
    // never dialled, since the start is a step of the test's own.
    services.setScenario(account,
                         json{{"nodes", {{{"ip", "127.0.0.1"}, {"port", services.accessPort()}}}}});
    int questions = 0;
    bool started = false;
    TunnelRequest route{center, kOperateTerminal, account, false, false};
    route.stillWanted = [&]() -> base::Status {
      if (++questions == c.refusedAt) return base::fail("the caller has gone");
      return {};
    };
    const LaunchPlan plan{route, std::nullopt, [&](const access::VPN&) -> Start {
                            return FinalStep([&] {
                              started = true;
                              return 7;
                            });
                          }};
    std::string logged;
    const int status =
        runPlan(base::Logger([&logged](std::string_view line) { logged += line; }), plan);
    EXPECT_EQ(status, c.status) << logged;
    EXPECT_EQ(started, c.refusedAt == 0);
    EXPECT_EQ(logged.find("the caller has gone") != std::string::npos, c.refusedAt != 0) << logged;
    std::vector<std::string> asked;
    for (const json& entry : services.requestLog(account))
      asked.push_back(entry.value("service", ""));
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace vexa::launch
