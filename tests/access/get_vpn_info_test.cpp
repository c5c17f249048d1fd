#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "access/http_client.h"
#include "access/loopback_sockets.h"
#include "access/vpn_query.h"
#include "support/services_test.h"
#include "support/standard_input.h"

// The whole access query against the local access service: route query, link
// filter, probe, choice and tunnel query.
namespace vexa::access {
namespace {

using nlohmann::json;

class GetVpnInfoTest : public vexa::testing::ServicesTest {
 protected:
  GetVpnInfoTest() : ServicesTest("relay") {}

  // Sets the nodes of the account's route answer; returns their tunnel ids.
  std::vector<std::int64_t> serveNodes(const json& nodes, const json& extra = json::object()) {
    json scenario = extra;
    scenario["nodes"] = nodes;
    return services_->setScenario(account_, scenario)["tunnel_ids"]
        .get<std::vector<std::int64_t>>();
  }

  queryVPN query(bool ipv6, bool select) const {
    return newQueryVPN(services_->accessBaseURL(), "Center 9", "putty", account_, ipv6, select);
  }
};

TEST_F(GetVpnInfoTest, QueriesTheTunnelOfTheFastestNodeOfTheWantedFamily) {
  const std::vector<std::int64_t> ids =
      serveNodes(json::array({{{"ip", "127.0.0.1"}, {"port", 2201}, {"area", "north"}},
                              {{"ip", "::1"}, {"port", 2202}, {"area", "north"}},
                              {{"ip", "127.0.0.1"}, {"port", 2203}, {"area", "south"}},
                              {{"ip", "::ffff:127.0.0.1"}, {"port", 2204}, {"area", "south"}}}),
                 {{"tunnel", {{"ip", "127.0.0.9"}, {"port", 4022}, {"remote_ip", "10.9.8.7"}}}});
  const std::map<std::int64_t, std::int64_t> resultByPort = {{2201, 0}, {2203, 40}, {2204, 25}};
  std::mutex mutex;
  std::vector<std::int64_t> probedPorts;
  queryVPN q = query(false, false);
  q.probe = [&](const std::string& host, std::int64_t port) {
    const std::lock_guard lock(mutex);
    EXPECT_NE(host, "::1");
    probedPorts.push_back(port);
    return resultByPort.at(port);
  };

  const base::Result<VPN> vpn = q.GetVpnInfo();
  ASSERT_TRUE(vpn.has_value()) << vpn.error().message;
  std::sort(probedPorts.begin(), probedPorts.end());
  EXPECT_EQ(probedPorts, (std::vector<std::int64_t>{2201, 2203, 2204}));
  EXPECT_EQ(vpn->IP, "127.0.0.9");
  EXPECT_EQ(vpn->Port, 4022);
  EXPECT_EQ(vpn->RemoteIP, "10.9.8.7");

  const json log = services_->requestLog(account_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["service"], "routes");
  EXPECT_EQ(log[0]["center"], "Center 9");
  EXPECT_EQ(log[0]["operate"], "putty");
  EXPECT_EQ(log[1]["service"], "tunnel");
  EXPECT_EQ(log[1]["tunnel_id"], ids[3]);
  EXPECT_EQ(log[1]["answer"]["token"], vpn->Token);
  const std::string agent = GeneralUserAgent(q.progVersion, account_);
  EXPECT_EQ(vexa::testing::loggedHeader(log[0], "User-Agent"), agent);
  EXPECT_EQ(vexa::testing::loggedHeader(log[1], "User-Agent"), agent);
}

TEST_F(GetVpnInfoTest, RouteAndTunnelQueriesShareOneConnectionOrAtLeastOneTlsSession) {
  for (bool keepAlive : {true, false}) {
    serveNodes(json::array({{{"ip", "127.0.0.1"}, {"port", 2201}}}), {{"keep_alive", keepAlive}});
    closeConnections();
    queryVPN q = query(false, false);
    q.probe = [](const std::string&, std::int64_t) { return std::int64_t{5}; };
    const base::Result<VPN> vpn = q.GetVpnInfo();
    ASSERT_TRUE(vpn.has_value()) << vpn.error().message;
    const json log = services_->requestLog(account_);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0]["tls_resumed"].get<bool>()) << keepAlive;
    if (keepAlive) {
      // The tunnel query rode on the route query's connection.
      EXPECT_EQ(log[1]["peer_port"], log[0]["peer_port"]);
    } else {
      // A new connection, but no new full handshake.
      EXPECT_NE(log[1]["peer_port"], log[0]["peer_port"]);
      EXPECT_TRUE(log[1]["tls_resumed"].get<bool>());
    }
  }
}

TEST_F(GetVpnInfoTest, NoNodeOfTheWantedFamilyStopsBeforeTheTunnelQuery) {
  serveNodes(json::array({{{"ip", "127.0.0.1"}}, {{"ip", "::ffff:10.0.0.1"}}}));
  queryVPN q = query(true, false);
  bool probed = false;
  q.probe = [&](const std::string&, std::int64_t) {
    probed = true;
    return std::int64_t{0};
  };
  const base::Result<VPN> vpn = q.GetVpnInfo();
  ASSERT_FALSE(vpn.has_value());
  EXPECT_EQ(vpn.error().message, "get vpn link ip list is empty.");
  EXPECT_FALSE(probed);
  EXPECT_EQ(services_->requestLog(account_).size(), 1u);
}

TEST_F(GetVpnInfoTest, QueryErrorsArePassedOnUnchanged) {
  struct Case {
    json scenario;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"routes", {{"status", 404}, {"body", "no such center"}}}},
       "GetRoutes response status 404 Not Found, body: no such center"},
      {{{"nodes", json::array({{{"ip", "127.0.0.1"}}})},
        {"tunnel", {{"status", 503}, {"body", "busy"}}}},
       "getVpnInfo response status 503 Service Unavailable, body: busy"},
      // An answer that carries the one-time token is quoted without it.
      {{{"nodes", json::array({{{"ip", "127.0.0.1"}}})},
        {"tunnel", {{"status", 201}, {"body", R"({"ip":"127.0.0.1","token":"s3cr3t"})"}}}},
       R"(getVpnInfo response status 201 Created, body: {"ip":"127.0.0.1","token":"***"})"},
      {{{"nodes", json::array({{{"ip", "127.0.0.1"}}})},
        {"tunnel", {{"body", R"([{"ip":"127.0.0.1","token":"s3cr3t"}])"}}}},
       "getVpnInfo response: \"[{\\\"ip\\\":\\\"127.0.0.1\\\",\\\"token\\\":\\\"***\\\"}]\"\n"},
  };
  for (const Case& c : cases) {
    services_->setScenario(account_, c.scenario);
    queryVPN q = query(false, false);
    q.probe = [](const std::string&, std::int64_t) { return std::int64_t{3}; };
    const base::Result<VPN> vpn = q.GetVpnInfo();
    ASSERT_FALSE(vpn.has_value()) << c.error;
    EXPECT_EQ(vpn.error().message, c.error);
  }
}

TEST_F(GetVpnInfoTest, TheUsersPickIsQueriedWithoutProbing) {
  const std::vector<std::int64_t> ids =
      serveNodes(json::array({{{"ip", "::1"}, {"port", 2301}, {"area", "east"}},
                              {{"ip", "2001:db8::5"}, {"port", 2302}, {"area", "east"}},
                              {{"ip", "127.0.0.1"}, {"port", 2303}, {"area", "west"}},
                              {{"ip", "relay.invalid"}, {"port", 2304}, {"area", "west"}}}));
  std::optional<vexa::testing::StandardInputFromText> typed(std::in_place, "1\n");
  ASSERT_TRUE(typed->ready());
  std::ostringstream shown;
  std::streambuf* oldOut = std::cout.rdbuf(shown.rdbuf());
  std::atomic<int> probes{0};
  queryVPN q = query(true, true);
  q.probe = [&](const std::string&, std::int64_t) {
    ++probes;
    return std::int64_t{5};
  };
  const base::Result<VPN> vpn = q.GetVpnInfo();
  typed.reset();
  std::cout.rdbuf(oldOut);

  ASSERT_TRUE(vpn.has_value()) << vpn.error().message;
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(shown.str(), "Super Computing link list:\n[0]. east (" + std::to_string(ids[0]) +
                             ")\n[1]. east (" + std::to_string(ids[1]) + ")\n[2]. west (" +
                             std::to_string(ids[3]) +
                             ")\n\033[0;32mPlease input a nubmer continue or enter 'q' to "
                             "quit:\033[0m");
  const json log = services_->requestLog(account_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["tunnel_id"], ids[1]);
}

TEST_F(GetVpnInfoTest, WithoutAProbeOfItsOwnEveryNodeIsReallyConnectedTo) {
  const auto open = loopback::bindLoopback(AF_INET, 16);
  const auto closed = loopback::bindLoopback(AF_INET, std::nullopt);
  ASSERT_NE(open, nullptr);
  ASSERT_NE(closed, nullptr);
  const std::vector<std::int64_t> ids =
      serveNodes(json::array({{{"ip", "127.0.0.1"}, {"port", closed->port}},
                              {{"ip", "127.0.0.1"}, {"port", open->port}}}));
  const base::Result<VPN> vpn = query(false, false).GetVpnInfo();
  ASSERT_TRUE(vpn.has_value()) << vpn.error().message;
  EXPECT_EQ(loopback::acceptWaiting(*open), 5);
  const json log = services_->requestLog(account_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1]["tunnel_id"] == ids[0] || log[1]["tunnel_id"] == ids[1]);
}

// The work beside the choice starts once there are nodes to choose from,
// before any of them is probed, and not at all without them.
TEST_F(GetVpnInfoTest, WorkBesideTheChoiceStartsBeforeTheProbesOnlyWhenThereAreNodes) {
  struct Case {
    std::string name;
    bool ipv6;
    int started;
  };
  for (const Case& c : {Case{"IPv4 nodes offered", false, 1}, Case{"none of IPv6", true, 0}}) {
    serveNodes(json::array(
        {{{"ip", "127.0.0.1"}, {"port", 2401}}, {{"ip", "127.0.0.1"}, {"port", 2402}}}));
    std::atomic<int> started{0};
    std::atomic<int> probedBeforeTheStart{0};
    queryVPN q = query(c.ipv6, false);
    q.whileChoosing = [&] { ++started; };
    q.probe = [&](const std::string&, std::int64_t) {
      if (started == 0) ++probedBeforeTheStart;
      return std::int64_t{3};
    };
    const base::Result<VPN> vpn = q.GetVpnInfo();
    EXPECT_EQ(vpn.has_value(), c.started == 1) << c.name;
    EXPECT_EQ(started, c.started) << c.name;
    EXPECT_EQ(probedBeforeTheStart, 0) << c.name;
  }
}

}  // namespace
}  // namespace vexa::access
