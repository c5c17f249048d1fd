#include "launch/launch_sequence.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access/catalog.h"
#include "access/loopback_sockets.h"
#include "support/services_test.h"

namespace vexa::launch {
namespace {

using access::loopback::acceptWaiting;
using access::loopback::bindLoopback;
using nlohmann::json;

// The short name of the first center of the built-in catalog that takes a
// ticket, or nothing.
std::string ticketedCenter() {
  for (const access::cluster& entry : access::getClusters().first) {
    if (entry.Knop) return entry.Short;
  }
  return {};
}

// A launch against the local access service, with a knop endpoint that is a
// bare listener of the test's own, so that every connection to it shows.
class KnopConnectionTest : public vexa::testing::ServicesTest {
 protected:
  KnopConnectionTest() : ServicesTest("early-knop") {}

  void SetUp() override {
    ServicesTest::SetUp();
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

  // The tunnel, or nothing with the failure's text in failed_.
  std::optional<Tunnel> open(const std::string& center) {
    LaunchResult<Tunnel> tunnel =
        openTunnel(TunnelRequest{center, kOperateTerminal, account_, false, false}, catalog_);
    if (!tunnel) {
      failed_ = tunnel.error().error.message;
      return std::nullopt;
    }
    return std::move(*tunnel);
  }

  std::unique_ptr<access::loopback::Loopback> knop_;
  std::unique_ptr<access::loopback::Loopback> closed_;
  std::string failed_;
  access::Catalog catalog_;
};

TEST_F(KnopConnectionTest, ACenterWithoutATicketOpensNoKnopConnection) {
  std::optional<Tunnel> tunnel = open("tl");
  ASSERT_TRUE(tunnel.has_value()) << failed_;
  EXPECT_EQ(tunnel->knopConnection, nullptr);
  EXPECT_TRUE(announceTunnel(*tunnel).has_value());
  tunnel.reset();
  EXPECT_EQ(knopConnections(std::chrono::milliseconds(300)), 0);
}

TEST_F(KnopConnectionTest, ACenterWithATicketConnectsBeforeTheTicketIsDue) {
  std::optional<Tunnel> tunnel = open("tk");
  ASSERT_TRUE(tunnel.has_value()) << failed_;
  EXPECT_NE(tunnel->knopConnection, nullptr);
  EXPECT_EQ(knopConnections(std::chrono::seconds(10)), 1);
  tunnel.reset();  // given up unsent
}

// A launch whose caller has gone away stops where it next asks, with the
// reason logged: before the tunnel query, the tunnel is not fetched; before
// the ticket, it is not spent; and nothing is started.
TEST(LaunchStillWanted, ALaunchNoLongerWantedStopsBeforeTheTunnelQueryOrTheTicket) {
  const testing::TestServices& services = testing::TestServices::shared();
  services.useInThisProcess();
  const std::string account = testing::TestServices::uniqueAccount("wanted");
  const std::string center = ticketedCenter();
  ASSERT_FALSE(center.empty()) << "no catalog entry takes a ticket";
  struct Case {
    int refusedAt;  // the question answered with a refusal; 0 for none
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {1, {"routes"}},
      {2, {"routes", "tunnel"}},
      {0, {"routes", "tunnel", "knop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusedAt);
    // One node that answers the probe (the service's own port); the tunnel is
    // never dialled, since nothing is started.
    services.setScenario(account,
                         json{{"nodes", {{{"ip", "127.0.0.1"}, {"port", services.accessPort()}}}}});
    int questions = 0;
    TunnelRequest route{center, kOperateTerminal, account, false, false};
    route.stillWanted = [&]() -> base::Status {
      if (++questions == c.refusedAt) return base::fail("the caller has gone");
      return {};
    };
    const LaunchPlan plan{route,
                          [](const access::VPN&) -> base::Result<ProgramStart> {
                            return ProgramStart{"true", {}};
                          },
                          "true"};
    std::string logged;
    const base::Logger logger([&logged](std::string_view line) { logged += line; });
    const LaunchResult<ProgramStart> prepared = prepareLaunch(plan);
    if (!prepared) logLaunchFailure(logger, prepared.error(), route.terminal);
    // Prepared means ready to start; anything else ends the launch.
    EXPECT_EQ(prepared.has_value(), c.refusedAt == 0) << logged;
    EXPECT_EQ(logged.find("the caller has gone") != std::string::npos, c.refusedAt != 0) << logged;
    std::vector<std::string> asked;
    for (const json& entry : services.requestLog(account))
      asked.push_back(entry.value("service", ""));
    EXPECT_EQ(asked, c.asked);
  }
}

// A launch that ends before its start hands back where it ended and what
// kind of failure it was, so that a caller can say it in words of its own;
// the tools' log line for it is the failure's text, as it always was.
TEST(LaunchFailureValue, SaysWhereAndHowTheLaunchFailedAndTheToolsLogItsText) {
  using Step = LaunchFailure::Step;
  using Kind = base::Error::Kind;
  const testing::TestServices& services = testing::TestServices::shared();
  services.useInThisProcess();
  const std::string account = testing::TestServices::uniqueAccount("failure-value");
  const std::string center = ticketedCenter();
  ASSERT_FALSE(center.empty()) << "no catalog entry takes a ticket";
  // A port nobody listens on: refused at once.
  const std::unique_ptr<access::loopback::Loopback> closed = bindLoopback(AF_INET, std::nullopt);
  ASSERT_NE(closed, nullptr);
  const std::string closedPort = std::to_string(closed->port);
  // One node that answers the probe: the services' own port.
  const json node = {{"ip", "127.0.0.1"}, {"port", services.accessPort()}};
  struct Case {
    const char* name;
    std::string host;
    json scenario;
    const char* variable;  // an endpoint pointed at the closed port, or nullptr
    Step step;
    Kind kind;
    std::string text;  // how the failure's text begins
  };
  const std::vector<Case> cases = {
      {"unknown center",
       "nowhere",
       {{"nodes", {node}}},
       nullptr,
       Step::Center,
       Kind::Failure,
       "'nowhere' is not found in centers."},
      {"access service unreachable",
       center,
       {{"nodes", {node}}},
       "VEXA_TEST_ACCESS_URL",
       Step::Route,
       Kind::Unreachable,
       "GetRoutes response failed: "},
      {"route query declined",
       center,
       {{"routes", {{"status", 403}, {"body", "who?"}}}},
       nullptr,
       Step::Route,
       Kind::Refused,
       "GetRoutes response status 403"},
      {"route query failing",
       center,
       {{"routes", {{"status", 503}, {"body", "later"}}}},
       nullptr,
       Step::Route,
       Kind::BadAnswer,
       "GetRoutes response status 503"},
      {"route answer cut off",
       center,
       {{"routes", {{"status", 200}, {"body", "{\"routes\": ["}}}},
       nullptr,
       Step::Route,
       Kind::BadAnswer,
       "GetRoutes Syntax error at byte offset "},
      {"no relay offered",
       center,
       {{"nodes", json::array()}},
       nullptr,
       Step::Route,
       Kind::NothingOffered,
       "get vpn link ip list is empty."},
      {"tunnel query failing",
       center,
       {{"nodes", {node}}, {"tunnel", {{"status", 500}}}},
       nullptr,
       Step::Route,
       Kind::BadAnswer,
       "getVpnInfo response status 500"},
      {"ticket refused",
       center,
       {{"nodes", {node}}, {"knop", {{"status", 200}, {"body", "no"}}}},
       nullptr,
       Step::Ticket,
       Kind::Refused,
       "VexaKnop StatusCode Error: no"},
      {"ticket service unreachable",
       center,
       {{"nodes", {node}}},
       "VEXA_TEST_KNOP_URL",
       Step::Ticket,
       Kind::Unreachable,
       "VexaKnop Http Post Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.useInThisProcess();
    if (c.variable != nullptr) {
      const std::string url =
          std::string("https://127.0.0.1:") + closedPort +
          (std::string(c.variable) == "VEXA_TEST_KNOP_URL" ? "/api/v1/knop" : "/vpn/api/v4");
      setenv(c.variable, url.c_str(), 1);
    }
    services.setScenario(account, c.scenario);
    std::ostringstream shown;
    TunnelRequest route{c.host, kOperateTerminal, account, false, false};
    route.terminal = {&shown, {}};
    const LaunchPlan plan{route,
                          [](const access::VPN&) -> base::Result<ProgramStart> {
                            return ProgramStart{"true", {}};
                          },
                          "true"};
    std::string logged;
    const base::Logger logger([&logged](std::string_view line) { logged += line; });
    const LaunchResult<ProgramStart> outcome = prepareLaunch(plan);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().step, c.step);
    EXPECT_EQ(static_cast<int>(outcome.error().error.kind), static_cast<int>(c.kind));
    EXPECT_TRUE(outcome.error().error.message.starts_with(c.text)) << outcome.error().error.message;
    // Nothing is logged or shown on the way: the caller tells the failure.
    EXPECT_EQ(logged, "");
    EXPECT_EQ(shown.str(), "");

    // The tools' line is the failure's text. Told from this value: a second
    // launch's text may differ in what the transfer library measured ("after
    // 1 ms").
    std::ostringstream unused;
    logLaunchFailure(logger, outcome.error(), {&unused, {}});
    EXPECT_TRUE(logged.starts_with("caller=launch_sequence.cpp:")) << logged;
    EXPECT_TRUE(logged.ends_with(" msg=" + base::logfmtValue(outcome.error().error.message) + "\n"))
        << logged;

    // A tool's launch tells it that way.
    logged.clear();
    EXPECT_EQ(runPlan(logger, plan), kStatusLaunchFailed);
    EXPECT_TRUE(logged.starts_with("caller=launch_sequence.cpp:")) << logged;
    EXPECT_NE(logged.find(" msg="), std::string::npos) << logged;
    EXPECT_NE(logged.find(c.text), std::string::npos) << logged;
    EXPECT_EQ(shown.str().starts_with("please input supercomputing center name:\n"),
              c.step == Step::Center)
        << shown.str();
  }
  services.useInThisProcess();
}

// A program that is not on PATH ends a tool's launch before the catalog is
// asked or anything goes over the network, told as its start would tell it:
// an unknown center shows no table, no tunnel is built for, nothing started.
TEST(LaunchMissingProgram, IsToldBeforeTheCatalogIsAskedWithTheStartsStatus) {
  const std::string missing = "vexa-test-no-such-tool";
  const std::string notFound = "\"" + missing + "\": executable file not found in $PATH";
  struct Case {
    RunPolicy runs;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {RunPolicy::Once, {notFound, "cannot start \"" + missing + "\": no program path"}},
      {RunPolicy::RestartUntilSuccess,
       {notFound, "rsync not restarted: the shell or rsync cannot be found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.runs));
    std::ostringstream shown;
    TunnelRequest route{"nowhere", kOperateTransfer, "u", false, false};
    route.terminal = {&shown, {}};
    bool built = false;
    const LaunchPlan plan{route,
                          [&](const access::VPN&) -> base::Result<ProgramStart> {
                            built = true;
                            return ProgramStart{missing, {}, c.runs};
                          },
                          missing, c.runs};
    std::vector<std::string> logged;
    const base::Logger logger([&logged](std::string_view line) { logged.emplace_back(line); });
    EXPECT_EQ(runPlan(logger, plan), 127);
    ASSERT_EQ(logged.size(), c.messages.size());
    for (std::size_t i = 0; i < logged.size(); ++i)
      EXPECT_TRUE(logged[i].ends_with(" msg=" + base::logfmtValue(c.messages[i]) + "\n"))
          << logged[i];
    EXPECT_EQ(shown.str(), "");
    EXPECT_FALSE(built);
  }
}

}  // namespace
}  // namespace vexa::launch
