#include "access/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "access/loopback_sockets.h"
#include "support/run_program.h"
#include "support/services_test.h"

namespace vexa::access {
namespace {

using nlohmann::json;
using vexa::testing::loggedHeader;
using vexa::testing::loggedHeaderNames;
using vexa::testing::TempDir;

// A loopback port that refuses connections: bound, never listening, and held
// until the object goes, so no other test can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot reserve a loopback port");
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HttpClientTest : public vexa::testing::ServicesTest {
 protected:
  HttpClientTest() : ServicesTest("http") {}

  // A document the services serve for this test's account, on the access port.
  std::string staticURL(const std::string& name) const {
    return services_->accessOrigin() + "/_static/" + account_ + "/" + name;
  }
  std::string knopOrigin() const {
    return "https://127.0.0.1:" + std::to_string(services_->knopPort());
  }
  json log() const { return services_->requestLog(account_); }
};

TEST_F(HttpClientTest, GetSendsOnlyTheUserAgentBesideHost) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "hello"}}}}}});
  auto answer = httpGet(staticURL("doc"), "DORUZUZUV v2.8.1 on linux;amd64/someone");
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->statusText, "200 OK");
  EXPECT_EQ(answer->body, "hello");
  json entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["method"], "GET");
  EXPECT_EQ(loggedHeaderNames(entries[0]), (std::vector<std::string>{"host", "user-agent"}));
  EXPECT_EQ(loggedHeader(entries[0], "User-Agent"), "DORUZUZUV v2.8.1 on linux;amd64/someone");
}

TEST_F(HttpClientTest, PostSendsOnlyTheContentTypeBesideHostAndLength) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"status", 201}}}}}});
  // Large enough that a client would ask for "100 Continue" if let.
  std::string body(2 * 1024 * 1024, 'A');
  auto answer =
      httpPost(knopOrigin() + "/_static/" + account_ + "/doc", "test/plain; charset=utf-8", body);
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->statusText, "201 Created");
  json entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["method"], "POST");
  EXPECT_EQ(loggedHeaderNames(entries[0]),
            (std::vector<std::string>{"host", "content-type", "content-length"}));
  EXPECT_EQ(loggedHeader(entries[0], "Content-Type"), "test/plain; charset=utf-8");
  EXPECT_EQ(entries[0]["body"].get<std::string>().size(), body.size());
}

TEST_F(HttpClientTest, StatusTextIsTheCodeAndTheReasonAsSent) {
  struct Case {
    int status;
    json reason;  // null: the server's standard phrase; "": none at all
    std::string statusText;
  };
  const std::vector<Case> cases = {
      {200, nullptr, "200 OK"},
      {200, "Fine Thanks", "200 Fine Thanks"},
      {201, nullptr, "201 Created"},
      {204, nullptr, "204 No Content"},
      {404, nullptr, "404 Not Found"},
      {404, "Gone  Fishing ", "404 Gone  Fishing "},
      {404, "", "404 Not Found"},
      {503, "", "503 Service Unavailable"},
      {299, "", "299"},
      {299, "Custom", "299 Custom"},
  };
  json docs = json::object();
  for (size_t i = 0; i < cases.size(); ++i) {
    json doc = {{"status", cases[i].status}, {"body", cases[i].status == 204 ? "" : "b"}};
    if (!cases[i].reason.is_null()) doc["reason"] = cases[i].reason;
    docs["d" + std::to_string(i)] = doc;
  }
  services_->setScenario(account_, json{{"static", docs}});
  for (size_t i = 0; i < cases.size(); ++i) {
    auto answer = httpGet(staticURL("d" + std::to_string(i)), "ua");
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
    EXPECT_EQ(answer->status, cases[i].status);
    EXPECT_EQ(answer->statusText, cases[i].statusText);
  }
}

TEST_F(HttpClientTest, BodiesAreKeptByteForByte) {
  // NUL, invalid UTF-8 and line ends survive as they are.
  services_->setScenario(account_, json{{"static", {{"doc", {{"body_base64", "AP/+Cg0KYWJj"}}}}}});
  auto answer = httpGet(staticURL("doc"), "ua");
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->body, std::string("\x00\xff\xfe\n\r\nabc", 9));
}

TEST_F(HttpClientTest, FollowsRedirectsWithTheSameUserAgent) {
  std::string final = knopOrigin() + "/_static/" + account_ + "/final";
  services_->setScenario(account_,
                         json{{"static",
                               {{"first", {{"status", 302}, {"headers", {{"Location", "second"}}}}},
                                {"second", {{"status", 307}, {"headers", {{"Location", final}}}}},
                                {"final", {{"status", 200}, {"body", "arrived"}}}}}});
  auto answer = httpGet(staticURL("first"), "agent-x");
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->statusText, "200 OK");
  EXPECT_EQ(answer->body, "arrived");
  json entries = log();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]["path"], "/_static/" + account_ + "/final");
  for (const auto& entry : entries)
    EXPECT_EQ(loggedHeader(entry, "User-Agent"), "agent-x");
}

// The ticket's POST reaches the configured address and no other: a redirect
// to another https server, or to another path of the same one, is the answer.
TEST_F(HttpClientTest, APostFollowsNoRedirect) {
  const std::string elsewhere = knopOrigin() + "/_static/" + account_ + "/target";
  services_->setScenario(
      account_, json{{"static",
                      {{"other_host", {{"status", 307}, {"headers", {{"Location", elsewhere}}}}},
                       {"same_host", {{"status", 308}, {"headers", {{"Location", "target"}}}}},
                       {"target", {{"status", 201}, {"body", "taken"}}}}}});
  for (const char* name : {"other_host", "same_host"}) {
    SCOPED_TRACE(name);
    auto answer = httpPost(staticURL(name), "text/plain", "ticket");
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
    EXPECT_EQ(answer->status, std::string(name) == "other_host" ? 307 : 308);
  }
  for (const json& entry : log())
    EXPECT_NE(entry["path"], "/_static/" + account_ + "/target");
}

TEST_F(HttpClientTest, GivesUpAfterTenRedirects) {
  services_->setScenario(
      account_,
      json{{"static", {{"loop", {{"status", 302}, {"headers", {{"Location", "loop"}}}}}}}});
  auto answer = httpGet(staticURL("loop"), "ua");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
  EXPECT_NE(answer.error().cause.find("redirect"), std::string::npos) << answer.error().cause;
  EXPECT_EQ(log().size(), 11u);
}

TEST_F(HttpClientTest, ARefusedConnectionFailsInTheSendStage) {
  RefusingPort closed;
  std::string url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/vpn/api/v4/tunnel/1";
  for (bool post : {false, true}) {
    auto answer = post ? httpPost(url, "text/plain", "x") : httpGet(url, "ua");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
    EXPECT_NE(answer.error().cause.find(std::to_string(closed.port())), std::string::npos)
        << answer.error().cause;
  }
}

TEST_F(HttpClientTest, ARedirectToARefusingPortFailsInTheSendStage) {
  RefusingPort closed;
  services_->setScenario(
      account_,
      json{{"static",
            {{"away",
              {{"status", 302},
               {"headers",
                {{"Location", "https://127.0.0.1:" + std::to_string(closed.port()) + "/"}}}}}}}});
  auto answer = httpGet(staticURL("away"), "ua");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
}

TEST_F(HttpClientTest, AnUnusableURLFailsInTheBuildStage) {
  for (std::string url : {"https://127.0.0.1:99999/x", "http://[::1/x", "no scheme here", "",
                          "https://exa mple.example/", "https://127.0.0.1/a b"}) {
    for (bool post : {false, true}) {
      auto answer = post ? httpPost(url, "text/plain", "x") : httpGet(url, "ua");
      ASSERT_FALSE(answer.has_value()) << url;
      EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Build) << url;
      EXPECT_FALSE(answer.error().cause.empty()) << url;
    }
  }
}

TEST_F(HttpClientTest, AHeaderValueThatWouldEndItsLineIsRefusedBeforeSending) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "x"}}}}}});
  auto get = httpGet(staticURL("doc"), "ua\r\nX-Injected: 1");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().stage, HttpFailure::Stage::Build);
  auto post = httpPost(staticURL("doc"), "text/plain\nX-Injected: 1", "x");
  ASSERT_FALSE(post.has_value());
  EXPECT_EQ(post.error().stage, HttpFailure::Stage::Build);
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  auto answer = httpGet("ftp://127.0.0.1:" + std::to_string(services_->accessPort()) + "/", "ua");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
}

TEST_F(HttpClientTest, ABodyCutShortFailsInTheReadStage) {
  services_->setScenario(account_,
                         json{{"static", {{"doc", {{"body", "{\"ip\":"}, {"truncate", true}}}}}});
  for (bool post : {false, true}) {
    auto answer =
        post ? httpPost(staticURL("doc"), "text/plain", "x") : httpGet(staticURL("doc"), "ua");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Read);
    EXPECT_FALSE(answer.error().cause.empty());
  }
}

// ---------------------------------------------------------------- hostile answers

TEST_F(HttpClientTest, HostileAnswersFailInTheirStageAndReachNothingElse) {
  // Where the request must end: success, or failure in one stage.
  enum class Outcome { Ok, Send, Read };
  struct Case {
    std::string what;
    json doc;
    Outcome outcome;
    std::size_t bodySize = 0;                           // of a success
    std::optional<Outcome> postOutcome = std::nullopt;  // where a POST differs
  };
  const std::string plainTarget = "http://127.0.0.1:" + std::to_string(services_->accessPort()) +
                                  "/_static/" + account_ + "/target";
  // Far enough into a 2000-byte body that the header block is surely out.
  const json stalledBody = {{"body", std::string(2000, 'b')}, {"stall", 600}, {"stall_at", 1000}};
  const std::vector<Case> cases = {
      // A POST is not redirected at all: the redirect is its answer.
      {"302 to http",
       {{"status", 302}, {"headers", {{"Location", plainTarget}}}},
       Outcome::Send,
       0,
       Outcome::Ok},
      {"307 to http",
       {{"status", 307}, {"headers", {{"Location", plainTarget}}}},
       Outcome::Send,
       0,
       Outcome::Ok},
      {"301 to ftp",
       {{"status", 301}, {"headers", {{"Location", "ftp://127.0.0.1/x"}}}},
       Outcome::Send,
       0,
       Outcome::Ok},
      {"body at the bound", {{"fill", kMaxBodyBytes}}, Outcome::Ok, kMaxBodyBytes},
      {"body one byte over", {{"fill", kMaxBodyBytes + 1}}, Outcome::Read},
      {"1 GiB body", {{"fill", std::size_t{1} << 30}}, Outcome::Read},
      {"error status with a huge body",
       {{"status", 500}, {"fill", std::size_t{1} << 30}},
       Outcome::Read},
      {"accepts, never answers", {{"stall", 600}}, Outcome::Send},
      {"stalls inside the body", stalledBody, Outcome::Read},
  };
  json docs = json::object();
  for (std::size_t i = 0; i < cases.size(); ++i)
    docs["d" + std::to_string(i)] = cases[i].doc;
  docs["target"] = {{"body", "must never be asked for"}};
  services_->setScenario(account_, json{{"static", docs}});
  for (bool post : {false, true}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE((post ? "POST " : "GET ") + cases[i].what);
      const std::string url = staticURL("d" + std::to_string(i));
      auto answer = post ? httpPost(url, "text/plain", "ticket") : httpGet(url, "ua");
      const Outcome outcome =
          post ? cases[i].postOutcome.value_or(cases[i].outcome) : cases[i].outcome;
      if (outcome == Outcome::Ok) {
        ASSERT_TRUE(answer.has_value()) << answer.error().cause;
        EXPECT_EQ(answer->body.size(), cases[i].bodySize);
        continue;
      }
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().stage,
                outcome == Outcome::Send ? HttpFailure::Stage::Send : HttpFailure::Stage::Read)
          << answer.error().cause;
      EXPECT_FALSE(answer.error().cause.empty());
    }
  }
  for (const json& entry : log())
    EXPECT_NE(entry["path"], "/_static/" + account_ + "/target");
}

TEST_F(HttpClientTest, APeerThatNeverCompletesTheHandshakeFailsInTheSendStage) {
  // The kernel completes the TCP connection for the backlog; nobody ever
  // accepts it, so the TLS handshake gets no answer.
  auto listener = loopback::bindLoopback(AF_INET, 1);
  ASSERT_NE(listener, nullptr);
  const std::string url = "https://127.0.0.1:" + std::to_string(listener->port) + "/";
  for (bool post : {false, true}) {
    auto answer = post ? httpPost(url, "text/plain", "x") : httpGet(url, "ua");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send) << answer.error().cause;
  }
}

TEST_F(HttpClientTest, ASlowAnswerThatKeepsMovingIsReadWhole) {
  // Each pause is well under the test program's stall limit, the whole
  // answer well over it.
  const double pause = VEXA_TEST_HTTP_STALL_SECONDS / 4.0;
  const std::string body = "0123456789";
  services_->setScenario(account_,
                         json{{"static", {{"slow", {{"body", body}, {"trickle", pause}}}}}});
  for (bool post : {false, true}) {
    auto answer =
        post ? httpPost(staticURL("slow"), "text/plain", "x") : httpGet(staticURL("slow"), "ua");
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
    EXPECT_EQ(answer->body, body);
  }
}

// An answer that keeps coming, but never ends, is bound by the deadline; one
// that stops is bound by the stall limit, and says whether any of it came.
TEST_F(HttpClientTest, EndlessAnswersEndAtTheDeadlineAndStallsSayWhatCame) {
  const std::string deadline =
      "no complete answer within " + std::to_string(VEXA_TEST_HTTP_DEADLINE_SECONDS) + " seconds";
  const std::string stall = std::to_string(VEXA_TEST_HTTP_STALL_SECONDS) + " seconds";
  json manyHeaders = json::object();
  for (int i = 0; i < 20; ++i)
    manyHeaders["X-Line-" + std::to_string(i)] = "drip";
  // Every pause is under the stall limit.
  const double pause = VEXA_TEST_HTTP_STALL_SECONDS / 2.0;
  struct Case {
    std::string what;
    json doc;
    bool post;
    HttpFailure::Stage stage;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"body dripping",
       {{"body", std::string(600, 'd')}, {"trickle", pause}},
       false,
       HttpFailure::Stage::Read,
       deadline},
      {"body dripping, POST",
       {{"body", std::string(600, 'd')}, {"trickle", pause}},
       true,
       HttpFailure::Stage::Read,
       deadline},
      {"header lines dripping",
       {{"headers", manyHeaders}, {"head_trickle", pause}},
       false,
       HttpFailure::Stage::Send,
       deadline},
      {"stops after the status line",
       {{"stall", 600}, {"stall_at", 20}},
       false,
       HttpFailure::Stage::Send,
       "nothing more received for " + stall},
      {"accepts, never answers",
       {{"stall", 600}},
       false,
       HttpFailure::Stage::Send,
       "nothing received for " + stall},
  };
  json docs = json::object();
  for (std::size_t i = 0; i < cases.size(); ++i)
    docs["d" + std::to_string(i)] = cases[i].doc;
  services_->setScenario(account_, json{{"static", docs}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string url = staticURL("d" + std::to_string(i));
    auto answer = cases[i].post ? httpPost(url, "text/plain", "x") : httpGet(url, "ua");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, cases[i].stage) << answer.error().cause;
    EXPECT_EQ(answer.error().cause, cases[i].cause);
  }
}

// ---------------------------------------------------------------- reuse

TEST_F(HttpClientTest, RequestsShareAConnectionTheServerKeepsOpen) {
  services_->setScenario(account_, json{{"static",
                                         {{"open", {{"body", "a"}}},
                                          {"closing", {{"body", "b"}, {"keep_alive", false}}},
                                          {"old", {{"body", "c"}, {"http_version", "1.0"}}}}}});
  closeConnections();
  for (const char* name : {"open", "open", "closing", "open", "old", "open"}) {
    auto answer = httpGet(staticURL(name), "ua");
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  }
  json entries = log();
  ASSERT_EQ(entries.size(), 6u);
  // The second request rode on the first one's connection; the third too, and
  // it closed that connection, so the fourth needed a new one. The fifth rode
  // on that, answered as HTTP/1.0 and so closed it.
  EXPECT_EQ(entries[1]["peer_port"], entries[0]["peer_port"]);
  EXPECT_EQ(entries[2]["peer_port"], entries[0]["peer_port"]);
  EXPECT_NE(entries[3]["peer_port"], entries[0]["peer_port"]);
  EXPECT_EQ(entries[4]["peer_port"], entries[3]["peer_port"]);
  EXPECT_NE(entries[5]["peer_port"], entries[3]["peer_port"]);
  // Those new connections resumed the TLS session instead of a full handshake.
  EXPECT_FALSE(entries[0]["tls_resumed"].get<bool>());
  EXPECT_TRUE(entries[3]["tls_resumed"].get<bool>());
  EXPECT_TRUE(entries[5]["tls_resumed"].get<bool>());
}

TEST_F(HttpClientTest, ClosingTheConnectionsForgetsTheSessions) {
  services_->setScenario(account_, json{{"static", {{"open", {{"body", "a"}}}}}});
  for (int round = 0; round < 2; ++round) {
    closeConnections();
    auto answer = httpGet(staticURL("open"), "ua");
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  }
  json entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1]["peer_port"], entries[0]["peer_port"]);
  EXPECT_FALSE(entries[1]["tls_resumed"].get<bool>());
}

// ---------------------------------------------------------------- trust

TEST_F(HttpClientTest, ACertificateFromAnotherAuthorityIsRefused) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "x"}}}}}});
  setenv("SSL_CERT_FILE", services_->otherCaFile().c_str(), 1);
  for (bool post : {false, true}) {
    auto answer =
        post ? httpPost(staticURL("doc"), "text/plain", "x") : httpGet(staticURL("doc"), "ua");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
    EXPECT_NE(answer.error().cause.find("certificate"), std::string::npos) << answer.error().cause;
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpClientTest, TheSystemStoreDoesNotTrustTheTestAuthority) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "x"}}}}}});
  unsetenv("SSL_CERT_FILE");
  auto answer = httpGet(staticURL("doc"), "ua");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpClientTest, AHostNameTheCertificateDoesNotNameIsRefused) {
  if (services_->mismatchedHostBaseURL().empty()) GTEST_SKIP() << "127.0.0.2 not available";
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "x"}}}}}});
  std::string url = "https://127.0.0.2:" + std::to_string(services_->accessPort()) + "/_static/" +
                    account_ + "/doc";
  for (bool post : {false, true}) {
    auto answer = post ? httpPost(url, "text/plain", "x") : httpGet(url, "ua");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(HttpClientTest, SslCertDirReplacesTheSystemDirectory) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "via dir"}}}}}});
  // A directory in OpenSSL's hashed layout holding only the test CA.
  TempDir dir;
  FILE* in = std::fopen(services_->caFile().c_str(), "r");
  ASSERT_NE(in, nullptr);
  X509* ca = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  ASSERT_NE(ca, nullptr);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
  X509_free(ca);
  std::ifstream pem(services_->caFile());
  dir.write(name, std::string(std::istreambuf_iterator<char>(pem), {}));

  setenv("SSL_CERT_FILE", services_->otherCaFile().c_str(), 1);
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto answer = httpGet(staticURL("doc"), "ua");
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->body, "via dir");
  unsetenv("SSL_CERT_DIR");
}

TEST_F(HttpClientTest, TheTrustedRootsAreReadOncePerProcess) {
  services_->setScenario(account_,
                         json{{"static", {{"closing", {{"body", "b"}, {"keep_alive", false}}}}}});
  // A bundle of its own, gone after the first request: the later connection
  // must verify with the roots read then, not read the file again.
  TempDir dir;
  std::ifstream pem(services_->caFile());
  const std::string bundle =
      dir.write("bundle.pem", std::string(std::istreambuf_iterator<char>(pem), {}));
  const char* certDir = std::getenv("SSL_CERT_DIR");
  const std::string savedDir = certDir ? certDir : "";
  unsetenv("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  closeConnections();
  auto first = httpGet(staticURL("closing"), "ua");
  ASSERT_TRUE(first.has_value()) << first.error().cause;
  ASSERT_EQ(std::remove(bundle.c_str()), 0);
  auto second = httpGet(staticURL("closing"), "ua");
  setenv("SSL_CERT_FILE", services_->caFile().c_str(), 1);
  if (certDir) setenv("SSL_CERT_DIR", savedDir.c_str(), 1);
  ASSERT_TRUE(second.has_value()) << second.error().cause;
  json entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[1]["peer_port"], entries[0]["peer_port"]);
}

TEST_F(HttpClientTest, ReachesTheServicesOverIPv6) {
  if (!services_->hasIPv6()) GTEST_SKIP() << "::1 not available";
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "six"}}}}}});
  auto answer = httpGet(
      "https://[::1]:" + std::to_string(services_->accessPort()) + "/_static/" + account_ + "/doc",
      "ua");
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->body, "six");
  EXPECT_EQ(log().at(0)["peer"], "::1");
}

// ---------------------------------------------------------------- proxies

TEST_F(HttpClientTest, GetTakesTheProxyFromTheEnvironment) {
  // A closing peer, so that every round needs a tunnel through the proxy.
  services_->setScenario(account_,
                         json{{"static", {{"doc", {{"body", "proxied"}, {"keep_alive", false}}}}}});
  const std::string proxyUser = account_ + "-proxy";
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) {
    services_->setScenario(proxyUser, json::object());  // clears the proxy's log
    setenv(variable, services_->proxyURL(proxyUser).c_str(), 1);
    auto answer = httpGet(staticURL("doc"), "ua");
    unsetenv(variable);
    ASSERT_TRUE(answer.has_value()) << variable << ": " << answer.error().cause;
    EXPECT_EQ(answer->body, "proxied");
    json tunnels = services_->requestLog(proxyUser);
    ASSERT_EQ(tunnels.size(), 1u) << variable;
    EXPECT_EQ(tunnels[0]["target"], "127.0.0.1:" + std::to_string(services_->accessPort()));
  }
}

TEST_F(HttpClientTest, GetHonoursNoProxy) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "direct"}}}}}});
  const std::string proxyUser = account_ + "-proxy";
  services_->setScenario(proxyUser, json::object());
  setenv("https_proxy", services_->proxyURL(proxyUser).c_str(), 1);
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    setenv(variable, "127.0.0.1", 1);
    auto answer = httpGet(staticURL("doc"), "ua");
    unsetenv(variable);
    ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  }
  unsetenv("https_proxy");
  EXPECT_TRUE(services_->requestLog(proxyUser).empty());
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(HttpClientTest, PostIgnoresTheProxyVariables) {
  services_->setScenario(account_, json{{"static", {{"doc", {{"status", 201}}}}}});
  const std::string proxyUser = account_ + "-proxy";
  services_->setScenario(proxyUser, json::object());
  setenv("https_proxy", services_->proxyURL(proxyUser).c_str(), 1);
  setenv("HTTPS_PROXY", services_->proxyURL(proxyUser).c_str(), 1);
  setenv("all_proxy", services_->proxyURL(proxyUser).c_str(), 1);
  auto answer = httpPost(knopOrigin() + "/_static/" + account_ + "/doc", "text/plain", "x");
  services_->useInThisProcess();
  ASSERT_TRUE(answer.has_value()) << answer.error().cause;
  EXPECT_EQ(answer->status, 201);
  EXPECT_TRUE(services_->requestLog(proxyUser).empty());
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(HttpClientTest, AProxyThatRefusesMakesTheGetFail) {
  RefusingPort closed;
  services_->setScenario(account_, json{{"static", {{"doc", {{"body", "x"}}}}}});
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(closed.port())).c_str(), 1);
  auto answer = httpGet(staticURL("doc"), "ua");
  unsetenv("https_proxy");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
  EXPECT_TRUE(log().empty());
}

// A launch looks its endpoints' names up as it starts, and the requests take
// those answers; a name the name service refuses fails a GET and a POST in
// the client's own words all the same.
TEST_F(HttpClientTest, ANameRefusedAtStartUpFailsAsTheClientsOwnLookupWould) {
  // The empty label makes either resolver refuse the name before any query.
  const std::string url = "https://vexa-lookup..invalid:1/x";
  const HttpResult own = httpGet(url, "ua");
  ASSERT_FALSE(own.has_value());
  setenv("VEXA_TEST_ACCESS_URL", url.c_str(), 1);
  setenv("VEXA_TEST_KNOP_URL", url.c_str(), 1);
  const RequestPreparation prepared;
  for (const HttpResult& answer : {httpGet(url, "ua"), httpPost(url, "text/plain", "x")}) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().stage, HttpFailure::Stage::Send);
    EXPECT_EQ(answer.error().cause, own.error().cause);
  }
}

// ---------------------------------------------------------------- the host of a URL

TEST(UrlHost, TheHostAloneWithoutPortUserOrBrackets) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://access.example/vpn/api/v4", "access.example"},
      {"https://access.example:8443/vpn", "access.example"},
      {"https://127.0.0.1:1/vpn/api/v4", "127.0.0.1"},
      {"https://[::1]:443/x", "::1"},
      {"https://user:secret@host.example/x", "host.example"},
      {"https://host.example?q=1", "host.example"},
      {"https://[::1", ""},
      {"no scheme here", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases)
    EXPECT_EQ(urlHost(url), host) << url;
}

}  // namespace
}  // namespace vexa::access
