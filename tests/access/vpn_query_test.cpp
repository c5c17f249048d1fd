/*
 * Tests how route and tunnel query URLs and user-agent strings are built, then runs GetRoutes and
 * getVpnInfo against the services ServicesTest provides. VpnQueryTest::failureOf sets a scenario
 * for the fixture's account so the services serve a chosen answer, runs one request, and returns
 * only its error text, so each test can compare exact messages for both request kinds. The error
 * tests follow a request's stages in order: building it, sending it, reading the body, its status,
 * JSON syntax, and the decoded shape. The two kinds differ in the case of some words and in the
 * tunnel query's trailing line end. The log the services keep per account shows what arrived: path
 * parts, query and header names.
 */
#include "access/vpn_query.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "access/http_client.h"
#include "base/build_config.h"
#include "base/text.h"
#include "support/services_test.h"

namespace vexa::access {
namespace {

using nlohmann::json;
using vexa::testing::loggedHeader;
using vexa::testing::loggedHeaderNames;

// ---------------------------------------------------------------- texts and URLs

#if defined(__linux__) && defined(__x86_64__)
constexpr const char* kBuildOS = "linux;amd64";
#elif defined(__linux__) && defined(__i386__)
constexpr const char* kBuildOS = "linux;386";
#elif defined(__APPLE__) && defined(__x86_64__)
constexpr const char* kBuildOS = "darwin;amd64";
#else
// Null for a build with no platform text known here; the user-agent test then skips its platform
// checks.
constexpr const char* kBuildOS = nullptr;
#endif

TEST(UserAgent, IsTheVersionTheBuildPlatformAndTheAccount) {
  // The version user agent is the fixed program name, one space, and base::Version.
  EXPECT_EQ(VersionUserAgentString(), std::string("DORUZUZUV ") + base::Version);
  if (!kBuildOS) GTEST_SKIP() << "not one of the platforms the program is built for";
  EXPECT_EQ(GeneralUserAgent("DORUZUZUV v2.8.1", "user1"),
            std::string("DORUZUZUV v2.8.1 on ") + kBuildOS + "/user1");
  // Empty inputs still keep every separator: " on ", the platform, and the slash before the
  // account.
  EXPECT_EQ(GeneralUserAgent("", ""), std::string(" on ") + kBuildOS + "/");
}

TEST(QueryURLs, RouteAndTunnelURLsFollowTheServicePaths) {
  // The route URL is the base, request_areas, the center, the operation, then 0/1 here with both
  // flags false, and the account as the cluster_account query value.
  queryVPN query = newQueryVPN("https://B/vpn/api/v4", "C", "putty", "user1", false, false);
  EXPECT_EQ(routeQueryURL(query),
            "https://B/vpn/api/v4/request_areas/C/putty/0/1/?cluster_account=user1");
  EXPECT_EQ(tunnelQueryURL("https://B/vpn/api/v4", 17), "https://B/vpn/api/v4/tunnel/17");
  // A negative tunnel id is written as it is, sign included.
  EXPECT_EQ(tunnelQueryURL("https://B/vpn/api/v4", -3), "https://B/vpn/api/v4/tunnel/-3");
}

TEST(QueryURLs, AccountAndCenterCannotChangeTheRequest) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  // Letters, digits and . _ - ~ stay as they are; every other byte, slash, blank, plus, percent
  // and each byte of a multi-byte character included, becomes %XX in upper-case hex, e.g. "a&b=c"
  // gives "a%26b%3Dc".
  for (const Case& c : {
           Case{"user1", "user1"},
           Case{"A.b_c-d~9", "A.b_c-d~9"},
           Case{"a&b=c", "a%26b%3Dc"},
           Case{"x#frag", "x%23frag"},
           Case{"x?y", "x%3Fy"},
           Case{"../../tunnel/1", "..%2F..%2Ftunnel%2F1"},
           Case{"a b+c", "a%20b%2Bc"},
           Case{"50%", "50%25"},
           Case{"\xc3\xbc", "%C3%BC"},
           Case{"tab\there\r\n", "tab%09here%0D%0A"},
           Case{"", ""},
       }) {
    queryVPN query = newQueryVPN("https://B/v", "C", "putty", c.raw, false, false);
    EXPECT_EQ(routeQueryURL(query),
              "https://B/v/request_areas/C/putty/0/1/?cluster_account=" + c.encoded)
        << c.raw;
    // The same text as the center, a path segment: with its slashes encoded, "../" cannot climb to
    // another path.
    queryVPN center = newQueryVPN("https://B/v", c.raw, "putty", "u", false, false);
    EXPECT_EQ(routeQueryURL(center),
              "https://B/v/request_areas/" + c.encoded + "/putty/0/1/?cluster_account=u")
        << c.raw;
  }
}

// ---------------------------------------------------------------- against the services

// The two requests, which differ only in their error texts.
enum class Kind { Routes, Tunnel };
// Lets each error test run the same answer through both requests.
constexpr Kind kBothKinds[] = {Kind::Routes, Kind::Tunnel};

// ServicesTest named "query" supplies services_ and account_; the helpers below let each test name
// an answer or URL and read only the error text.
class VpnQueryTest : public vexa::testing::ServicesTest {
 protected:
  VpnQueryTest() : ServicesTest("query") {}

  std::string routesURL() const {
    return routeQueryURL(
        newQueryVPN(services_->accessBaseURL(), "c9", "putty", account_, false, false));
  }

  // Serves `answer` (a raw answer) for the request of `kind` and runs that
  // request; returns its error text, or "" when it did not fail.
  std::string failureOf(Kind kind, const json& answer) const {
    // The routes scenario serves `answer` for the route request of this account.
    if (kind == Kind::Routes) {
      services_->setScenario(account_, json{{"routes", answer}});
      auto routes = GetRoutes("ua", routesURL());
      return routes ? "" : routes.error().message;
    }
    // A tunnel needs a node; setScenario returns the ids it assigned, and the first tunnel id
    // forms the URL the answer is served under.
    json ids = services_->setScenario(
        account_, json{{"nodes", json::array({{{"ip", "127.0.0.1"}}})}, {"tunnel", answer}});
    auto vpn = getVpnInfo(
        "ua", tunnelQueryURL(services_->accessBaseURL(), ids["tunnel_ids"][0].get<std::int64_t>()));
    return vpn ? "" : vpn.error().message;
  }

  // For failures that come before any answer: the URL is requested as given.
  std::string failureOf(Kind kind, const std::string& url) const {
    if (kind == Kind::Routes) {
      auto routes = GetRoutes("ua", url);
      return routes ? "" : routes.error().message;
    }
    auto vpn = getVpnInfo("ua", url);
    return vpn ? "" : vpn.error().message;
  }

  // Every error text begins with the name of the failing function.
  static std::string name(Kind kind) { return kind == Kind::Routes ? "GetRoutes" : "getVpnInfo"; }
  // The tunnel query's decoding errors end with a line end; the route query's do not.
  static std::string end(Kind kind) { return kind == Kind::Routes ? "" : "\n"; }
};

TEST_F(VpnQueryTest, GetRoutesDecodesTheAreasAndNodes) {
  // Three nodes in two areas; the result is expected grouped by area, north first, with north's
  // nodes in the order served and their tunnel ids matching the ids handed out.
  json ids = services_->setScenario(
      account_,
      json{{"nodes", json::array({{{"ip", "127.0.0.1"}, {"port", 2201}, {"area", "north"}},
                                  {{"ip", "::1"}, {"port", 2202}, {"area", "south"}},
                                  {{"ip", "127.0.0.1"}, {"port", 2203}, {"area", "north"}}})}});
  std::string ua = GeneralUserAgent(VersionUserAgentString(), account_);
  auto routes = GetRoutes(ua, routesURL());
  ASSERT_TRUE(routes.has_value()) << routes.error().message;
  ASSERT_EQ(routes->Routes.size(), 2u);
  EXPECT_EQ(routes->Routes[0].Name, "north");
  ASSERT_EQ(routes->Routes[0].Nodes.size(), 2u);
  EXPECT_EQ(routes->Routes[0].Nodes[0].IP, "127.0.0.1");
  EXPECT_EQ(routes->Routes[0].Nodes[0].Port, 2201);
  EXPECT_EQ(routes->Routes[0].Nodes[0].TunnelId, ids["tunnel_ids"][0]);
  EXPECT_EQ(routes->Routes[0].Nodes[1].Port, 2203);
  EXPECT_EQ(routes->Routes[0].Nodes[1].TunnelId, ids["tunnel_ids"][2]);
  EXPECT_EQ(routes->Routes[1].Name, "south");
  EXPECT_EQ(routes->Routes[1].Nodes.at(0).IP, "::1");
  EXPECT_EQ(routes->Routes[1].Nodes.at(0).ComputingCenter, "c9");
  // The client address is the one the services saw, loopback here.
  EXPECT_EQ(routes->Client.IP, "127.0.0.1");

  // Exactly one request reached the services, with only Host and User-Agent headers.
  json entries = services_->requestLog(account_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["service"], "routes");
  EXPECT_EQ(entries[0]["center"], "c9");
  EXPECT_EQ(entries[0]["operate"], "putty");
  EXPECT_EQ(loggedHeaderNames(entries[0]), (std::vector<std::string>{"host", "user-agent"}));
  EXPECT_EQ(loggedHeader(entries[0], "User-Agent"), ua);
}

TEST_F(VpnQueryTest, GetVpnInfoDecodesTheTunnel) {
  json ids = services_->setScenario(
      account_, json{{"nodes", json::array({{{"ip", "127.0.0.1"}}})},
                     {"tunnel", {{"ip", "127.0.0.1"}, {"port", 2222}, {"remote_ip", "10.1.2.3"}}}});
  auto vpn = getVpnInfo("agent", tunnelQueryURL(services_->accessBaseURL(),
                                                ids["tunnel_ids"][0].get<std::int64_t>()));
  ASSERT_TRUE(vpn.has_value()) << vpn.error().message;
  json entries = services_->requestLog(account_);
  ASSERT_EQ(entries.size(), 1u);
  const json& served = entries[0]["answer"];
  EXPECT_EQ(vpn->IP, "127.0.0.1");
  EXPECT_EQ(vpn->Port, 2222);
  EXPECT_EQ(vpn->RemoteIP, "10.1.2.3");
  EXPECT_EQ(vpn->Token, served["token"]);
  // UnixTime must equal the served double exactly, not approximately.
  EXPECT_EQ(vpn->UnixTime, served["unix_time"].get<double>());
  EXPECT_EQ(loggedHeaderNames(entries[0]), (std::vector<std::string>{"host", "user-agent"}));
  EXPECT_EQ(loggedHeader(entries[0], "User-Agent"), "agent");
}

TEST_F(VpnQueryTest, AHostileAccountArrivesAsOneQueryValue) {
  // The account carries a blank, an ampersand with a second cluster_account, a hash, a question
  // mark, a slash, dot-dot, a percent, a plus and non-ASCII bytes; the center carries a blank and
  // ../.
  const std::string account = account_ + " &cluster_account=other#x?y/../%41+\xc3\xbc";
  const std::string center = "Center 9/../tunnel";
  services_->setScenario(account, json{{"nodes", json::array({{{"ip", "127.0.0.1"}}})}});
  queryVPN query = newQueryVPN(services_->accessBaseURL(), center, "WinScp", account, false, false);
  auto routes = GetRoutes(GeneralUserAgent(query.progVersion, account), routeQueryURL(query));
  ASSERT_TRUE(routes.has_value()) << routes.error().message;
  EXPECT_EQ(routes->Routes.size(), 1u);
  json entries = services_->requestLog(account);
  ASSERT_EQ(entries.size(), 1u);
  // The services decoded both values back unchanged, and the query held no raw ampersand, so
  // cluster_account arrived as one value.
  EXPECT_EQ(entries[0]["account"], account);
  EXPECT_EQ(entries[0]["center"], center);
  EXPECT_EQ(entries[0]["operate"], "WinScp");
  EXPECT_EQ(entries[0]["query"].get<std::string>().find('&'), std::string::npos);
}

TEST_F(VpnQueryTest, Error1WhenTheRequestCannotBeBuilt) {
  // Port 99999 is above 65535, so the request cannot even be built.
  const std::string url = "https://127.0.0.1:99999/vpn/api/v4/tunnel/1";
  // httpGet run directly gives the cause each function's message must end with.
  auto direct = httpGet(url, "ua");
  ASSERT_FALSE(direct.has_value());
  ASSERT_EQ(direct.error().stage, HttpFailure::Stage::Build);
  // The route error writes 'Request' with a capital, the tunnel error 'request'.
  EXPECT_EQ(failureOf(Kind::Routes, url),
            "GetRoutes create new 'Request' failed: " + direct.error().cause);
  EXPECT_EQ(failureOf(Kind::Tunnel, url),
            "getVpnInfo create new 'request' failed: " + direct.error().cause);
}

TEST_F(VpnQueryTest, Error2WhenSendingFails) {
  // Binding to port 0 lets the system pick a free loopback port, read back by getsockname; the
  // socket never listens, so connecting there is refused while the port stays taken.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url =
      "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/vpn/api/v4/tunnel/1";
  auto direct = httpGet(url, "ua");
  ASSERT_FALSE(direct.has_value());
  // The transfer library counts the milliseconds the attempt took into its
  // text; two attempts need not take the same time.
  auto withoutTime = [](const std::string& text) {
    static const std::regex elapsed(" after [0-9]+ ms");
    return std::regex_replace(text, elapsed, " after some ms");
  };
  const std::string cause = withoutTime(direct.error().cause);
  EXPECT_EQ(withoutTime(failureOf(Kind::Routes, url)), "GetRoutes response failed: " + cause);
  EXPECT_EQ(withoutTime(failureOf(Kind::Tunnel, url)), "getVpnInfo response failed: " + cause);
  // Closed only after both requests, keeping the port taken until then.
  close(fd);
}

TEST_F(VpnQueryTest, Error2WhenTheCertificateDoesNotVerify) {
  // First with SSL_CERT_FILE naming the fixture's other CA file, then with it unset so the system
  // store is used; the services' certificate must fail to verify under both.
  for (const char* store : {"other CA", "system store"}) {
    if (std::string(store) == "other CA")
      setenv("SSL_CERT_FILE", services_->otherCaFile().c_str(), 1);
    else
      unsetenv("SSL_CERT_FILE");
    for (Kind kind : kBothKinds) {
      // A body that would decode, so the failure must come from the certificate.
      std::string error = failureOf(kind, json{{"body", "{}"}});
      EXPECT_TRUE(error.starts_with(name(kind) + " response failed: ")) << store << ": " << error;
      EXPECT_NE(error.find("certificate"), std::string::npos) << store << ": " << error;
    }
  }
}

TEST_F(VpnQueryTest, Error3WhenTheBodyCannotBeRead) {
  for (Kind kind : kBothKinds) {
    // With truncate set, reading the body must fail, and the message must carry a cause after the
    // prefix.
    std::string error = failureOf(kind, json{{"body", "{\"routes\":[]}"}, {"truncate", true}});
    std::string prefix = kind == Kind::Routes ? "GetRoutes Read response body failed: "
                                              : "getVpnInfo read response body failed: ";
    ASSERT_TRUE(error.starts_with(prefix)) << error;
    EXPECT_GT(error.size(), prefix.size()) << error;
  }
}

TEST_F(VpnQueryTest, Error4ForEveryStatusBut200) {
  struct Case {
    json answer;
    std::string statusAndBody;
  };
  // A body either request could decode, so only the status can make it fail.
  const std::string valid = R"({"routes":[],"ip":"127.0.0.1","port":22})";
  // The standard reason phrase is used when the scenario gives no reason or an empty one, a given
  // reason otherwise; the body follows raw, line end included, and a 302 is reported rather than
  // followed.
  const std::vector<Case> cases = {
      {{{"status", 201}, {"body", valid}}, "201 Created, body: " + valid},
      {{{"status", 204}, {"body", ""}}, "204 No Content, body: "},
      {{{"status", 404}, {"body", "no such page"}}, "404 Not Found, body: no such page"},
      {{{"status", 404}, {"reason", "Nope Not Here"}, {"body", "x"}}, "404 Nope Not Here, body: x"},
      {{{"status", 302}, {"body", "no location"}}, "302 Found, body: no location"},
      {{{"status", 500}, {"reason", ""}, {"body", "line1\nline2"}},
       "500 Internal Server Error, body: line1\nline2"},
  };
  for (Kind kind : kBothKinds) {
    for (const Case& c : cases) {
      EXPECT_EQ(failureOf(kind, c.answer), name(kind) + " response status " + c.statusAndBody);
    }
  }
}

TEST_F(VpnQueryTest, LongBodiesAreQuotedOnlyInPartAndHugeOnesNotReadAtAll) {
  // Of a 10000-byte body only 2048 bytes are quoted; the tail counts the rest: 10000 - 2048 =
  // 7952.
  const std::string tail = "... [7952 more bytes]";
  // A 10000-byte JSON array, valid syntax but the wrong shape; the quoted 2048 bytes are its
  // bracket and 2047 blanks, then the tail, inside the quotes.
  const std::string longWrongShape = "[" + std::string(9998, ' ') + "]";
  for (Kind kind : kBothKinds) {
    EXPECT_EQ(failureOf(kind, json{{"status", 500}, {"body", std::string(10000, 'z')}}),
              name(kind) + " response status 500 Internal Server Error, body: " +
                  std::string(2048, 'z') + tail);
    EXPECT_EQ(failureOf(kind, json{{"body", longWrongShape}}),
              name(kind) + " response: \"[" + std::string(2047, ' ') + tail + "\"" + end(kind));
    // A body of 1 << 30 bytes is refused while reading, with a message under 200 bytes.
    const std::string huge = failureOf(kind, json{{"status", 500}, {"fill", 1 << 30}});
    const std::string readFailed = kind == Kind::Routes ? "GetRoutes Read response body failed: "
                                                        : "getVpnInfo read response body failed: ";
    EXPECT_TRUE(huge.starts_with(readFailed)) << huge.substr(0, 200);
    EXPECT_LT(huge.size(), 200u);
  }
}

TEST_F(VpnQueryTest, Error5WithTheByteOffsetOfTheSyntaxError) {
  struct Case {
    std::string body;
    int offset;
  };
  for (Kind kind : kBothKinds) {
    // Offsets count one past the bytes accepted: empty gives 1, "{" gives 2, "<html>" fails on its
    // first byte, "{} {}" on the second brace at 4, the trailing comma on the closing brace at 12,
    // and the unterminated 13-byte string at 14.
    for (const Case& c : {Case{"", 1}, Case{"{", 2}, Case{"<html>", 1},
                          Case{"<html><body>Bad Gateway</body></html>", 1}, Case{"{} {}", 4},
                          Case{"{\"port\":22,}", 12}, Case{"{\"token\":\"abc", 14}}) {
      EXPECT_EQ(failureOf(kind, json{{"body", c.body}}),
                name(kind) + " Syntax error at byte offset " + std::to_string(c.offset) + end(kind))
          << c.body;
    }
  }
}

TEST_F(VpnQueryTest, Error6QuotesTheWholeBody) {
  struct Case {
    Kind kind;
    std::string body;
  };
  for (const Case& c : {
           // Syntax is valid but the shape is not: a string where routes wants an array, a port as
           // text or as 22.0, a bare array, a bare string; the whole body appears as base::quote
           // writes it.
           Case{Kind::Routes, R"({"routes":"north","client":{"ip":"x"}})"},
           Case{Kind::Routes, R"({"routes":[{"nodes":[{"port":"22"}]}]})"},
           Case{Kind::Routes, "[]"},
           Case{Kind::Tunnel, R"({"ip":"127.0.0.1","port":22.0})"},
           Case{Kind::Tunnel, R"({"ip":"127.0.0.1","port":"22"})"},
           Case{Kind::Tunnel, R"({"unix_time":"now"})"},
           Case{Kind::Tunnel, "\"tunnel\"\t\n"},
       }) {
    EXPECT_EQ(failureOf(c.kind, json{{"body", c.body}}),
              name(c.kind) + " response: " + base::quote(c.body) + end(c.kind))
        << c.body;
  }
  // Bytes that are not UTF-8 are written as escapes in the quoted body.
  EXPECT_EQ(failureOf(Kind::Routes, json{{"body_base64", "eyJyb3V0ZXMiOiL/In0="}}),
            "GetRoutes response: \"{\\\"routes\\\":\\\"\\xff\\\"}\"");
  EXPECT_EQ(failureOf(Kind::Tunnel, json{{"body_base64", "eyJwb3J0Ijoi/iJ9"}}),
            "getVpnInfo response: \"{\\\"port\\\":\\\"\\xfe\\\"}\"\n");
}

// The literal null must be refused, not decoded as a record with empty fields.
TEST_F(VpnQueryTest, ANullAnswerIsAnErrorNotAnEmptyRecord) {
  for (Kind kind : kBothKinds) {
    EXPECT_EQ(failureOf(kind, json{{"body", "null"}}),
              name(kind) + " response: \"null\"" + end(kind));
  }
}

}  // namespace
}  // namespace vexa::access
