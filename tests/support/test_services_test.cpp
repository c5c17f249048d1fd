// The local test services themselves: every end-to-end test leans on their
// scenarios, their request log and the knop endpoint's ticket check.
#include "support/test_services.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/http_client.h"
#include "access/vpn_query.h"
#include "support/services_test.h"

namespace vexa::testing {
namespace {

using nlohmann::json;

// Base64 of the RSA-OAEP (SHA-1) ciphertext of `ticket` under the development
// knop public key: what the knop endpoint expects in a request body.
std::string encryptTicket(const std::string& ticket) {
  // Throws when the fixture key file cannot be opened.
  FILE* in = std::fopen((sourceDir() + "/tests/fixtures/knop_dev_public.pem").c_str(), "r");
  if (!in) throw std::runtime_error("knop_dev_public.pem missing");
  // The key and context are held by unique_ptr so that each throw below frees them. A failed PEM
  // read leaves a null key, which the check at 617 catches.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_PUBKEY(in, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(in);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(ticket.data());
  if (!key || !ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, data, ticket.size()) <= 0)
    throw std::runtime_error("cannot set up the ticket encryption");
  std::vector<unsigned char> cipher(size);
  if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &size, data, ticket.size()) <= 0)
    throw std::runtime_error("ticket encryption failed");
  // Base64 needs 4*ceil(n/3) characters, plus one for the NUL that EVP_EncodeBlock writes; a
  // 256-byte ciphertext needs 344+1. EVP_EncodeBlock adds no line breaks and returns the length
  // without the NUL, which resize drops.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), cipher.data(),
                               static_cast<int>(size));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string ticketOf(double unixTime, const std::string& remoteIP, const std::string& ip,
                     long long port, const std::string& token) {
  char time[64];
  // "%f" writes six decimals, so 1.5 becomes "1.500000".
  std::snprintf(time, sizeof time, "%f", unixTime);
  // The fields are joined as time|remote_ip|ip|port|token. The tests below change one field at a
  // time to check that the knop endpoint compares each against the issued tunnel.
  return std::string(time) + "|" + remoteIP + "|" + ip + "|" + std::to_string(port) + "|" + token;
}

class TestServicesTest : public ServicesTest {
 protected:
  TestServicesTest() : ServicesTest("services") {}

  // Issues a tunnel for this test's account and returns what was served.
  access::VPN issueTunnel(const json& knop = json::object()) const {
    // One node and a tunnel with fixed ip, port and remote_ip. The knop object, by default empty,
    // sets the knop endpoint's answer. tunnel_ids[0] is the id of that single node.
    json ids = services_->setScenario(
        account_, json{{"nodes", json::array({{{"ip", "127.0.0.1"}}})},
                       {"tunnel", {{"ip", "127.0.0.1"}, {"port", 2222}, {"remote_ip", "10.9.8.7"}}},
                       {"knop", knop}});
    // This query is logged under the account and becomes the first log entry, which is why the
    // knop tests count it.
    auto vpn = access::getVpnInfo(
        "ua", access::tunnelQueryURL(services_->accessBaseURL(), ids["tunnel_ids"][0]));
    if (!vpn) throw std::runtime_error(vpn.error().message);
    return *vpn;
  }

  access::HttpResult postKnop(const std::string& body) const {
    // The content type is sent exactly as written; the test at 709 checks that the log records it
    // verbatim.
    return access::httpPost(services_->knopURL(), "test/plain; charset=utf-8", body);
  }
};

TEST_F(TestServicesTest, TunnelIdsAreUniqueAcrossAccounts) {
  const std::string other = account_ + "-other";
  json nodes = json::array({{{"ip", "127.0.0.1"}}, {{"ip", "127.0.0.1"}}});
  // Two nodes for each of two accounts. Every id must differ within an account and across
  // accounts.
  json mine = services_->setScenario(account_, json{{"nodes", nodes}})["tunnel_ids"];
  json theirs = services_->setScenario(other, json{{"nodes", nodes}})["tunnel_ids"];
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  for (const auto& id : mine) {
    EXPECT_NE(id, theirs[0]);
    EXPECT_NE(id, theirs[1]);
  }
  EXPECT_NE(mine[0], mine[1]);
  // Querying the other account's second id must be logged under that account alone, with node
  // index 1, and leave this account's log empty.
  auto vpn = access::getVpnInfo(
      "ua", access::tunnelQueryURL(services_->accessBaseURL(), theirs[1].get<std::int64_t>()));
  ASSERT_TRUE(vpn.has_value()) << vpn.error().message;
  EXPECT_TRUE(services_->requestLog(account_).empty());
  json log = services_->requestLog(other);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["node_index"], 1);
}

TEST_F(TestServicesTest, EveryTunnelCarriesAFreshTokenAndAFractionalTime) {
  access::VPN first = issueTunnel();
  access::VPN second = issueTunnel();
  EXPECT_NE(first.Token, second.Token);
  EXPECT_FALSE(first.Token.empty());
  // Compares the time with its truncation to an integer, so 1.25 passes and 2.0 fails.
  EXPECT_NE(first.UnixTime, static_cast<double>(static_cast<long long>(first.UnixTime)));
  EXPECT_EQ(first.RemoteIP, "10.9.8.7");
  EXPECT_EQ(first.Port, 2222);
}

TEST_F(TestServicesTest, KnopAcceptsATicketOfAnIssuedTunnelOnce) {
  access::VPN vpn = issueTunnel();
  std::string ticket = ticketOf(vpn.UnixTime, vpn.RemoteIP, vpn.IP, vpn.Port, vpn.Token);
  std::string body = encryptTicket(ticket);
  auto first = postKnop(body);
  ASSERT_TRUE(first.has_value()) << first.error().cause;
  EXPECT_EQ(first->status, 201);
  // The same body is posted again and must be refused because its token is spent.
  auto replay = postKnop(body);
  ASSERT_TRUE(replay.has_value()) << replay.error().cause;
  EXPECT_EQ(replay->status, 400);
  EXPECT_EQ(replay->body, "token already used");

  json log = services_->requestLog(account_);
  ASSERT_EQ(log.size(), 3u);  // tunnel, knop, knop
  EXPECT_EQ(log[1]["service"], "knop");
  EXPECT_EQ(log[1]["ticket"], ticket);
  EXPECT_EQ(log[1]["verdict"], "ok");
  EXPECT_EQ(log[1]["status"], 201);
  EXPECT_EQ(log[1]["content_type"], "test/plain; charset=utf-8");
  // The log records whether the body had a line break; EVP_EncodeBlock output has none.
  EXPECT_EQ(log[1]["body_has_line_break"], false);
  EXPECT_EQ(log[2]["verdict"], "token already used");
}

TEST_F(TestServicesTest, KnopRefusesATicketThatDiffersFromItsTunnel) {
  struct Case {
    std::string field;
    std::function<std::string(const access::VPN&)> ticket;
  };
  // Each case changes one field by a small step. The answer must start with "<field> is ".
  const std::vector<Case> cases = {
      {"unix_time",
       [](const access::VPN& v) {
         return ticketOf(v.UnixTime + 1, v.RemoteIP, v.IP, v.Port, v.Token);
       }},
      {"remote_ip",
       [](const access::VPN& v) {
         return ticketOf(v.UnixTime, "10.9.8.6", v.IP, v.Port, v.Token);
       }},
      {"ip",
       [](const access::VPN& v) {
         return ticketOf(v.UnixTime, v.RemoteIP, "127.0.0.2", v.Port, v.Token);
       }},
      {"port",
       [](const access::VPN& v) {
         return ticketOf(v.UnixTime, v.RemoteIP, v.IP, v.Port + 1, v.Token);
       }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tunnel so that its outcome does not depend on an earlier case.
    access::VPN vpn = issueTunnel();
    auto answer = postKnop(encryptTicket(c.ticket(vpn)));
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
    EXPECT_EQ(answer->status, 400) << c.field;
    EXPECT_TRUE(answer->body.starts_with(c.field + " is ")) << c.field << ": " << answer->body;
  }
  access::VPN vpn = issueTunnel();
  // Only the token is changed, so the endpoint must report it as unknown rather than as a mismatch
  // of another field.
  auto unknown = postKnop(
      encryptTicket(ticketOf(vpn.UnixTime, vpn.RemoteIP, vpn.IP, vpn.Port, vpn.Token + "x")));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 400);
  EXPECT_TRUE(unknown->body.starts_with("unknown token")) << unknown->body;
}

TEST_F(TestServicesTest, KnopRefusesBodiesItCannotRead) {
  access::VPN vpn = issueTunnel();
  std::string body =
      encryptTicket(ticketOf(vpn.UnixTime, vpn.RemoteIP, vpn.IP, vpn.Port, vpn.Token));
  struct Case {
    std::string body;
    std::string reason;
  };
  for (const Case& c :
       {Case{body.substr(0, 64) + "\n" + body.substr(64), "body is not Base64"},
        Case{"", "ticket does not decrypt"}, Case{"aGVsbG8=", "ticket does not decrypt"}}) {
    auto answer = postKnop(c.body);
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with(c.reason)) << answer->body;
  }
  // The tunnel is still unused after those attempts.
  auto good = postKnop(body);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->status, 201);
}

TEST_F(TestServicesTest, KnopAnswersAVerifiedTicketWithTheScenarioAnswer) {
  // The scenario's knop answer replaces the default 201, so a verified ticket gets status 200 and
  // this body.
  access::VPN vpn = issueTunnel(json{{"status", 200}, {"body", "not today"}});
  auto answer =
      postKnop(encryptTicket(ticketOf(vpn.UnixTime, vpn.RemoteIP, vpn.IP, vpn.Port, vpn.Token)));
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "not today");
}

TEST_F(TestServicesTest, ABrokenScenarioIsReportedByTheService) {
  // A route status that is not a number must reach the client as a 500 that quotes the bad value,
  // not as a broken connection.
  services_->setScenario(account_, json{{"routes", {{"status", "not a number"}}}});
  auto answer =
      access::httpGet(access::routeQueryURL(access::newQueryVPN(services_->accessBaseURL(), "c",
                                                                "putty", account_, false, false)),
                      "ua");
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->status, 500);
  EXPECT_NE(answer->body.find("not a number"), std::string::npos);
}

// ctest runs the tests it does not list as needing the services with
// VEXA_TEST_WITHOUT_SERVICES set. One of those that asks for the services is
// refused them with the name of the list, whether or not the process already
// reached them, rather than quietly getting an instance of its own.
TEST_F(TestServicesTest, ATestRunWithoutTheServicesIsRefusedThem) {
  // Set only for this call. It is unset at 806, after the catch, so the refusal cannot leak into
  // later tests. If shared() did not throw, `refusal` stays empty and the check at 807 fails.
  setenv("VEXA_TEST_WITHOUT_SERVICES", "1", 1);
  std::string refusal;
  try {
    TestServices::shared();
  } catch (const std::runtime_error& error) {
    refusal = error.what();
  }
  unsetenv("VEXA_TEST_WITHOUT_SERVICES");
  EXPECT_NE(refusal.find("VEXA_SERVICES_TESTS (tests/CMakeLists.txt)"), std::string::npos)
      << refusal;
  // The refusal happens before the static is touched, so the instance this fixture already holds
  // is handed back unchanged.
  EXPECT_EQ(&TestServices::shared(), services_);
}

}  // namespace
}  // namespace vexa::testing
