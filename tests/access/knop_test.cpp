/*
 * Tests the knop client: knopTicket formats a VPN into a '|'-joined ticket, RsaEncrypt seals it
 * under the builtin or a given stored key, base64Line encodes bytes on one line, and VexaKonp
 * posts the ticket and turns the answer into a status or an error text. The VexaKonpTest fixture
 * drives a local access service and knop endpoint through services_ and account_. It issues
 * tunnels with a scripted knop answer and reads back the endpoint's request log. The last part
 * opens a HeldPost with openKnopConnection before the ticket exists and passes it to VexaKonp;
 * EndpointRelay and PlainHttpPeer observe or break that connection. Tests steer the client through
 * SSL_CERT_FILE, VEXA_TEST_KNOP_URL and the proxy variables.
 */
#include "access/knop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "access/knop_test_support.h"
#include "access/loopback_sockets.h"
#include "access/vpn_query.h"
#include "support/services_test.h"

namespace vexa::access {
namespace {

using knoptest::devPrivateKey;
using knoptest::fixture;
using knoptest::oaepDecrypt;
using knoptest::Pkey;
using knoptest::StoreFor;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One VPN and the exact ticket knopTicket must make from it.
struct TicketCase {
  VPN vpn;
  std::string ticket;
};

TEST(KnopTicket, FieldsInOrderWithSixFractionDigits) {
  // Each VPN lists an address, the token, UnixTime, Port and a second address; the ticket is
  // UnixTime, the second address, the first, Port and the token. Fractions round to the nearest
  // millionth (0.0000004 to 0.000000, 0.0000006 to 0.000001), large times are written without
  // exponent, and 9999999999.999999 prints .999998, the digits of the nearest double.
  const std::vector<TicketCase> cases = {
      {{"192.0.2.7", "tok", 1.5, 22, "10.0.0.5"}, "1.500000|10.0.0.5|192.0.2.7|22|tok"},
      {{"192.0.2.7", "t", 1700000000.5, 2222, "198.51.100.1"},
       "1700000000.500000|198.51.100.1|192.0.2.7|2222|t"},
      {{"2001:db8::1", "x", 1712345678.123456, 65535, "2001:db8::2"},
       "1712345678.123456|2001:db8::2|2001:db8::1|65535|x"},
      {{"a", "b", 0, 1, "c"}, "0.000000|c|a|1|b"},
      {{"a", "b", 0.0000004, 1, "c"}, "0.000000|c|a|1|b"},
      {{"a", "b", 0.0000006, 1, "c"}, "0.000001|c|a|1|b"},
      {{"a", "b", 1e21, 1, "c"}, "1000000000000000000000.000000|c|a|1|b"},
      {{"a", "b", 9999999999.999999, 1, "c"}, "9999999999.999998|c|a|1|b"},
      // Nothing is escaped, not even the separator.
      {{"", "a|b c\t\"d\"", 2.25, 0, ""}, "2.250000|||0|a|b c\t\"d\""},
  };
  for (const TicketCase& c : cases)
    EXPECT_EQ(knopTicket(c.vpn), c.ticket) << c.ticket;
}

TEST(KnopTicket, LargestDoubleIsWrittenInFull) {
  // A default VPN leaves both addresses and the token empty and Port 0.
  VPN vpn;
  vpn.UnixTime = 1.7976931348623157e308;
  std::string ticket = knopTicket(vpn);
  // The largest double has 309 integer digits, then 7 for ".000000" and 5 for "|||0|", 321
  // characters in all.
  ASSERT_EQ(ticket.size(), 309 + 7 + 5);
  EXPECT_EQ(ticket.substr(0, 17), "17976931348623157");
  EXPECT_EQ(ticket.substr(309), ".000000|||0|");
}

TEST(RsaEncrypt, DevelopmentPrivateKeyOpensTheTicket) {
  Pkey privateKey = devPrivateKey();
  // The token ends in a non-ASCII character, whose bytes must come back unchanged.
  const std::string ticket = "1712345678.123456|198.51.100.1|192.0.2.7|2222|token-Ω";
  auto first = RsaEncrypt(ticket);
  auto second = RsaEncrypt(ticket);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  // The ciphertext is exactly the modulus size, 256 bytes for the 2048-bit development key.
  EXPECT_EQ(first->size(), static_cast<std::size_t>(EVP_PKEY_get_size(privateKey.get())));
  EXPECT_EQ(first->size(), 256u);
  EXPECT_EQ(oaepDecrypt(privateKey.get(), *first), ticket);
  EXPECT_EQ(oaepDecrypt(privateKey.get(), *second), ticket);
  // OAEP draws fresh randomness every time.
  EXPECT_NE(*first, *second);
}

// A zero-byte ticket is still a valid message and decrypts to empty.
TEST(RsaEncrypt, EmptyTicketStillEncrypts) {
  auto ciphertext = RsaEncrypt("");
  ASSERT_TRUE(ciphertext) << ciphertext.error().message;
  EXPECT_EQ(oaepDecrypt(devPrivateKey().get(), *ciphertext), "");
}

TEST(RsaEncrypt, TicketLongerThanTheKeyAllowsIsAnError) {
  // OAEP with SHA-1 carries at most the modulus size minus 42 bytes.
  const std::string longest(256 - 42, 'x');
  auto fits = RsaEncrypt(longest);
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(oaepDecrypt(devPrivateKey().get(), *fits), longest);

  // 215, 256 and 4096 bytes all fail, with OpenSSL's error text passed on unchanged.
  for (std::size_t size : {256u - 41u, 256u, 4096u}) {
    auto tooLong = RsaEncrypt(std::string(size, 'x'));
    ASSERT_FALSE(tooLong) << size;
    EXPECT_EQ(tooLong.error().message, "error:0200006E:rsa routines::data too large for key size")
        << size;
  }
  // The failure leaves nothing behind that would spoil the next call.
  EXPECT_TRUE(RsaEncrypt("after"));
}

// Writes the public half of `key` as PEM in the given structure, SubjectPublicKeyInfo or the
// type-specific form; throws if encoding fails.
std::string pemOf(EVP_PKEY* key, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", structure, nullptr),
      &OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1) {
    throw std::runtime_error("cannot encode the test key");
  }
  std::string pem(reinterpret_cast<char*>(data), size);
  OPENSSL_free(data);
  return pem;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again: replaceAll("ab", "a", "aa") gives "aab".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Stored keys of other sizes go through RsaEncrypt's second argument.
TEST(RsaEncrypt, OtherStoredKeysOfEveryRsaSize) {
  for (unsigned bits : {1024u, 1536u}) {
    Pkey key(EVP_RSA_gen(bits), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    StoreFor made(pemOf(key.get(), "SubjectPublicKeyInfo"));
    // The longest ticket each size carries: 1024 bits give 128 - 42 = 86 bytes, 1536 bits give 192
    // - 42 = 150; one byte more fails.
    const std::string ticket(bits / 8 - 42, 't');
    auto ciphertext = RsaEncrypt(ticket, made.store());
    ASSERT_TRUE(ciphertext) << bits << ": " << ciphertext.error().message;
    EXPECT_EQ(ciphertext->size(), bits / 8);
    EXPECT_EQ(oaepDecrypt(key.get(), *ciphertext), ticket);
    EXPECT_FALSE(RsaEncrypt(ticket + "t", made.store())) << bits;
  }
}

TEST(RsaEncrypt, FirstPemBlockIsTakenWhateverItsLabel) {
  const std::string pem = fixture("knop_dev_public.pem");
  // The label is ignored, text before the block is skipped, and later blocks, even broken ones,
  // are not parsed.
  const std::vector<std::string> texts = {
      replaceAll(pem, "PUBLIC KEY", "CERTIFICATE"),
      "a comment line before the block\n" + pem,
      pem + replaceAll(pem, "PUBLIC KEY", "SOMETHING ELSE"),
      pem + "-----BEGIN PUBLIC KEY-----\nnot even base64\n-----END PUBLIC KEY-----\n",
  };
  Pkey privateKey = devPrivateKey();
  for (const std::string& text : texts) {
    StoreFor made(text);
    auto ciphertext = RsaEncrypt("ticket", made.store());
    ASSERT_TRUE(ciphertext) << text << ciphertext.error().message;
    EXPECT_EQ(oaepDecrypt(privateKey.get(), *ciphertext), "ticket");
  }
}

TEST(RsaEncrypt, StoredKeyFailures) {
  const std::string pem = fixture("knop_dev_public.pem");
  Pkey ecKey(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  ASSERT_TRUE(ecKey);
  Pkey rsaKey(EVP_RSA_gen(1024), &EVP_PKEY_free);
  ASSERT_TRUE(rsaKey);

  struct Case {
    std::string name;
    std::string storedText;
    std::string message;
  };
  // No block, empty text and a block with no end all give the same message; a valid non-RSA key
  // and extra bytes after the key each have their own.
  const std::vector<Case> cases = {
      {"no block at all", "just some text\n", "decode public key failed"},
      {"empty text", "", "decode public key failed"},
      {"begin without end", pem.substr(0, pem.find("-----END")), "decode public key failed"},
      {"not an RSA key", pemOf(ecKey.get(), "SubjectPublicKeyInfo"),
       "public key is not an RSA key"},
      {"bytes after the key", replaceAll(pem, "awIDAQAB\n", "awIDAQABAAAA\n"),
       "trailing data after the public key"},
  };
  for (const Case& c : cases) {
    StoreFor made(c.storedText);
    auto result = RsaEncrypt("ticket", made.store());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }

  // Parse errors carry OpenSSL's own text.
  const std::vector<Case> unparsable = {
      {"garbage DER", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", ""},
      {"PKCS#1 instead of SubjectPublicKeyInfo", pemOf(rsaKey.get(), "type-specific"), ""},
      {"truncated key", replaceAll(pem, "\nawIDAQAB", ""), ""},
  };
  // Bad DER, a PKCS#1 body read where SubjectPublicKeyInfo is expected, and a shortened key are
  // only checked for an OpenSSL text naming asn1.
  for (const Case& c : unparsable) {
    StoreFor made(c.storedText);
    auto result = RsaEncrypt("ticket", made.store());
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().message, StartsWith("error:")) << c.name;
    EXPECT_THAT(result.error().message, HasSubstr("asn1")) << c.name;
  }
}

// A wrong 32-byte key deciphers to bytes with no PEM block, so the failure shows at the PEM search
// rather than in the cipher.
TEST(RsaEncrypt, WrongAesKeyFindsNoPemBlock) {
  StoreFor made(fixture("knop_dev_public.pem"), "vutsrqponmlkjihgfedcba9876543210");
  auto result = RsaEncrypt("ticket", made.store());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "decode public key failed");
}

// A 9-byte key fails in the cipher step, and RsaEncrypt passes that message on.
TEST(RsaEncrypt, UnusableAesKeyIsReportedAsSuch) {
  StoreFor made(fixture("knop_dev_public.pem"), "short key");
  auto result = RsaEncrypt("ticket", made.store());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "RsaEncrypt NewCipher Error: NewCipher(9 bytes) = invalid AES-256 key size 9");
}

TEST(Base64Line, StandardAlphabetPaddedOnOneLine) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  };
  // Standard alphabet with + and /, padded with '=' to a multiple of 4.
  const std::vector<Case> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base64Line(c.bytes), c.text) << c.text;

  std::vector<unsigned char> many(1000, 0xa5);
  std::string text = base64Line(many);
  // 1000 bytes make 333 full groups and one group with a single byte and two '=', 1336 characters,
  // none of them line breaks.
  EXPECT_EQ(text.size(), 4 * 334u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
}

// VexaKonp against the local knop endpoint, which decrypts tickets with the
// development private key and accepts one only for a tunnel it issued.
class VexaKonpTest : public testing::ServicesTest {
 protected:
  VexaKonpTest() : ServicesTest("knop") {}

  // A fresh tunnel from the access service whose ticket the endpoint will
  // answer with `knopAnswer` ({status, body}).
  VPN issueTunnel(const nlohmann::json& knopAnswer) {
    // One node and one tunnel with fixed addresses and port 2222, plus the answer the endpoint
    // gives for that tunnel's ticket.
    nlohmann::json scenario = {
        {"nodes", {{{"ip", "127.0.0.1"}, {"port", 22}}}},
        {"tunnel", {{"ip", "192.0.2.7"}, {"port", 2222}, {"remote_ip", "198.51.100.1"}}},
        {"knop", knopAnswer}};
    // setScenario returns the new tunnel's id, which getVpnInfo turns into the VPN through the
    // access service; a failure throws and stops the test.
    nlohmann::json ids = services_->setScenario(account_, scenario).at("tunnel_ids");
    auto vpn = getVpnInfo(
        "knop-test", tunnelQueryURL(services_->accessBaseURL(), ids.at(0).get<std::int64_t>()));
    if (!vpn) throw std::runtime_error("no tunnel from the test service: " + vpn.error().message);
    return *vpn;
  }

  // The knop requests the endpoint received for this test's tunnels.
  std::vector<nlohmann::json> knopRequests() const {
    std::vector<nlohmann::json> requests;
    // Keeps only entries marked as knop; the log also holds other services' requests.
    for (const auto& entry : services_->requestLog(account_)) {
      if (entry.at("service") == "knop") requests.push_back(entry);
    }
    return requests;
  }
};

TEST_F(VexaKonpTest, AcceptedTicketIs201) {
  // 201 is success whatever the body, empty or not.
  for (const std::string body : {"", "created"}) {
    VPN vpn = issueTunnel({{"status", 201}, {"body", body}});
    auto status = VexaKonp(knopTicket(vpn));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, 201);

    auto requests = knopRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The verdict is the endpoint's check of the ticket; the logged ticket is the plain text it
    // decrypted.
    EXPECT_EQ(requests[0].at("verdict"), "ok");
    EXPECT_EQ(requests[0].at("ticket"), knopTicket(vpn));
  }
}

TEST_F(VexaKonpTest, RequestIsOneLineOfBase64WithTheExactContentType) {
  VPN vpn = issueTunnel({{"status", 201}});
  ASSERT_TRUE(VexaKonp(knopTicket(vpn)));

  auto requests = knopRequests();
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json& request = requests[0];
  EXPECT_EQ(request.at("method"), "POST");
  EXPECT_EQ(request.at("path"), "/api/v1/knop");
  EXPECT_EQ(testing::loggedHeader(request, "Content-Type"), "test/plain; charset=utf-8");
  auto names = testing::loggedHeaderNames(request);
  // Header names are logged in lower case; the client must send Content-Type exactly once.
  EXPECT_EQ(std::count(names.begin(), names.end(), "content-type"), 1);
  EXPECT_EQ(request.at("body_has_line_break"), false);
  // 256 ciphertext bytes under the 2048-bit development key.
  std::string body = request.at("body");
  // 256 bytes make 86 groups of 4 base64 characters, 344 in all.
  EXPECT_EQ(body.size(), 344u);
  EXPECT_EQ(
      body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
}

TEST_F(VexaKonpTest, AnyOtherStatusIsARefusalCarryingTheBody) {
  struct Case {
    int status;
    std::string body;
  };
  // Only 201 is success; 200 and 204 are refusals like any error status, and the body becomes the
  // message as it is, newlines included.
  const std::vector<Case> cases = {
      {200, "not today"},
      {204, ""},
      {403, ""},
      {500, "line one\nline two"},
  };
  for (const Case& c : cases) {
    VPN vpn = issueTunnel({{"status", c.status}, {"body", c.body}});
    auto status = VexaKonp(knopTicket(vpn));
    ASSERT_FALSE(status) << c.status;
    EXPECT_EQ(status.error().message, "VexaKnop StatusCode Error: " + c.body) << c.status;
    auto requests = knopRequests();
    ASSERT_EQ(requests.size(), 1u) << c.status;
    // The ticket itself was valid; the refusal comes only from the scripted status.
    EXPECT_EQ(requests[0].at("verdict"), "ok") << c.status;
  }
}

TEST_F(VexaKonpTest, ALongRefusalQuotesOnlyTheStartOfItsBody) {
  VPN vpn = issueTunnel({{"status", 500}, {"body", std::string(3000, 'k')}});
  auto status = VexaKonp(knopTicket(vpn));
  ASSERT_FALSE(status);
  // Of 3000 bytes the first 2048 are quoted and the other 3000 - 2048 = 952 only counted.
  EXPECT_EQ(status.error().message,
            "VexaKnop StatusCode Error: " + std::string(2048, 'k') + "... [952 more bytes]");
}

TEST_F(VexaKonpTest, AnswerCutShortIsAReadError) {
  VPN vpn = issueTunnel({{"status", 201}, {"body", "created"}, {"truncate", true}});
  auto status = VexaKonp(knopTicket(vpn));
  ASSERT_FALSE(status);
  // Only the ReadBody prefix is checked; the rest of the message is left open.
  EXPECT_EQ(status.error().message.rfind("VexaKnop ReadBody Error: ", 0), 0u)
      << status.error().message;
}

TEST_F(VexaKonpTest, TicketForAnotherTunnelIsRefusedWithTheEndpointsReason) {
  VPN vpn = issueTunnel({{"status", 201}});
  VPN changed = vpn;
  changed.Port = vpn.Port + 1;
  auto refused = VexaKonp(knopTicket(changed));
  ASSERT_FALSE(refused);
  // The changed ticket says 2223 against the issued 2222, and the endpoint's reason becomes the
  // message.
  EXPECT_EQ(refused.error().message, "VexaKnop StatusCode Error: port is '2223', issued '2222'");
}

TEST_F(VexaKonpTest, UnverifiedCertificateIsAnHttpPostError) {
  VPN vpn = issueTunnel({{"status", 201}});
  // A trust store without the endpoint's CA makes verification fail before any request is sent.
  setenv("SSL_CERT_FILE", services_->otherCaFile().c_str(), 1);
  auto status = VexaKonp(knopTicket(vpn));
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, StartsWith("VexaKnop Http Post Error: "));
  EXPECT_GT(status.error().message.size(), std::string("VexaKnop Http Post Error: ").size());
  EXPECT_TRUE(knopRequests().empty());

  // Nothing reached the endpoint: the same ticket still goes through.
  setenv("SSL_CERT_FILE", services_->caFile().c_str(), 1);
  auto retried = VexaKonp(knopTicket(vpn));
  ASSERT_TRUE(retried) << retried.error().message;
}

TEST_F(VexaKonpTest, ProxyVariablesAreIgnored) {
  VPN vpn = issueTunnel({{"status", 201}});
  const std::string proxyUser = account_ + "-proxy";
  // The proxy logs under its own user; had the client used any of the four variables, that log
  // would not be empty.
  std::string proxy = services_->proxyURL(proxyUser);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, proxy.c_str(), 1);
  }
  auto status = VexaKonp(knopTicket(vpn));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 201);
  EXPECT_TRUE(services_->requestLog(proxyUser).empty());
}

TEST_F(VexaKonpTest, TicketTooLongForTheKeyIsNeverSent) {
  VPN vpn = issueTunnel({{"status", 201}});
  // A 300-byte token pushes the ticket past the 214-byte limit of the 2048-bit key, so encryption
  // fails before any request.
  vpn.Token = std::string(300, 't');
  auto status = VexaKonp(knopTicket(vpn));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "VexaKnop RsaEncrypt Error: error:0200006E:rsa routines::data too large for key size");
  EXPECT_TRUE(knopRequests().empty());
}

// ---------------------------------------------------------------- the early connection

// A peer on a port where TLS is expected that speaks plain HTTP: every
// connection gets a short HTTP error and is closed, until the peer goes.
class PlainHttpPeer {
 public:
  // If the listener cannot be bound there is no thread and ready() is false.
  PlainHttpPeer() : listener_(loopback::bindLoopback(AF_INET, 16)) {
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~PlainHttpPeer() {
    if (!listener_) return;
    ::shutdown(listener_->socket.fd(), SHUT_RDWR);  // ends the accept below
    thread_.join();
  }
  PlainHttpPeer(const PlainHttpPeer&) = delete;
  PlainHttpPeer& operator=(const PlainHttpPeer&) = delete;

  bool ready() const { return listener_ != nullptr; }
  // Only meaningful when ready() is true.
  std::int64_t port() const { return listener_->port; }

 private:
  // Accept errors other than EINTR, such as the one the destructor's shutdown causes, end the
  // loop.
  void serve() {
    for (;;) {
      const loopback::Socket peer(::accept(listener_->socket.fd(), nullptr, nullptr));
      if (peer.fd() < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The reply goes out without reading the request, so the client gets HTTP where it expects a
      // TLS handshake.
      static constexpr char kReply[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
      (void)!::write(peer.fd(), kReply, sizeof kReply - 1);
    }
  }

  std::unique_ptr<loopback::Loopback> listener_;
  std::thread thread_;
};

std::string knopURLOnPort(std::int64_t port) {
  return "https://127.0.0.1:" + std::to_string(port) + "/api/v1/knop";
}

// The client's texts name the milliseconds a connection attempt took.
std::string withoutTimings(const std::string& text) {
  // Example: "after 132 ms" becomes "after N ms".
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

// Until `flag` is set (or a generous grace has passed).
bool waitFor(const std::atomic<bool>& flag) {
  // At most 1000 waits of 10 ms, about 10 seconds; returns the flag's last value, false on
  // timeout.
  for (int i = 0; i < 1000 && !flag; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag;
}

// A stand-in for the endpoint that passes every connection on, byte for byte
// and one at a time, to the real endpoint on `upstreamPort`, and tells when a
// client has ended its TLS handshake: a client speaks again after the
// endpoint's first answer only with the end of its handshake, sent once it
// has verified the endpoint. Given the endpoint's certificate chain and key,
// it instead ends the handshake of the first connection itself and drops that
// connection before any request came, as a server may.
class EndpointRelay {
 public:
  // Certificate chain and key files for the relay's own TLS server on the first connection.
  struct DropFirst {
    std::string chainFile;
    std::string keyFile;
  };

  explicit EndpointRelay(std::int64_t upstreamPort, std::optional<DropFirst> dropFirst = {})
      : listener_(loopback::bindLoopback(AF_INET, 16)), upstreamPort_(upstreamPort) {
    // If the listener or the TLS context cannot be set up, no thread starts and ready() is false.
    if (!listener_) return;
    if (dropFirst) {
      tls_.reset(SSL_CTX_new(TLS_server_method()));
      if (!tls_ ||
          SSL_CTX_use_certificate_chain_file(tls_.get(), dropFirst->chainFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_.get(), dropFirst->keyFile.c_str(), SSL_FILETYPE_PEM) !=
              1) {
        return;
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EndpointRelay() {
    if (!thread_.joinable()) return;
    // Lets a running relay loop end within one 100 ms poll; the shutdown then ends the accept, so
    // join returns.
    stopping_ = true;
    ::shutdown(listener_->socket.fd(), SHUT_RDWR);  // ends the accept below
    thread_.join();
  }
  EndpointRelay(const EndpointRelay&) = delete;
  EndpointRelay& operator=(const EndpointRelay&) = delete;

  bool ready() const { return thread_.joinable(); }
  std::int64_t port() const { return listener_->port; }
  std::string url() const { return knopURLOnPort(port()); }
  // Until a client has ended a handshake through the relay.
  bool waitForAHandshake() const { return waitFor(handshakeEnded_); }
  // Until the first connection has been dropped.
  bool waitForTheDrop() const { return waitFor(dropped_); }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  // Connections are served one after another on this thread, so a second client waits until the
  // relay of the first ends.
  void serve() {
    for (bool first = true;; first = false) {
      const loopback::Socket peer(::accept(listener_->socket.fd(), nullptr, nullptr));
      if (peer.fd() < 0) return;
      // With a TLS context, the first connection finishes its handshake here and is shut down
      // before any request is read; every later one is relayed.
      if (first && tls_) {
        const std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_.get()));
        if (ssl && SSL_set_fd(ssl.get(), peer.fd()) == 1) (void)SSL_accept(ssl.get());
        ::shutdown(peer.fd(), SHUT_RDWR);
        dropped_ = true;
      } else {
        relay(peer.fd());
      }
    }
  }

  // Connects to the endpoint on loopback, then copies bytes both ways until either side ends, a
  // write falls short or the relay stops.
  void relay(int client) {
    const loopback::Socket upstream(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(upstreamPort_));
    if (::connect(upstream.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return;
    // Index 0 is the client and 1 the endpoint; the flags below rely on this order.
    pollfd ends[2] = {{client, POLLIN, 0}, {upstream.fd(), POLLIN, 0}};
    char buffer[16384];
    bool answered = false;  // the endpoint has sent something
    while (!stopping_) {
      // The 100 ms timeout lets stopping_ be seen even when both sides are idle.
      if (::poll(ends, 2, 100) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        // A read of zero bytes or an error ends the relay.
        if (n <= 0 || ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n) return;
        // In one round the client end is read first, so client data arriving with the endpoint's
        // first answer does not mark the handshake.
        if (i == 1) answered = true;
        if (i == 0 && answered) handshakeEnded_ = true;
      }
    }
  }

  std::unique_ptr<loopback::Loopback> listener_;
  std::int64_t upstreamPort_;
  // Set only when DropFirst was given.
  std::unique_ptr<SSL_CTX, SslFree> tls_;
  // These flags are shared between the relay thread and the test thread.
  std::atomic<bool> handshakeEnded_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The early connection, opened through `endpoint` standing in for the knop
// endpoint, once its handshake has ended; nothing when it could not be had.
std::unique_ptr<HeldPost> openAndWaitForTheHandshake(const EndpointRelay& endpoint) {
  if (!endpoint.ready()) return nullptr;
  // The URL is set before openKnopConnection so the connection goes through the relay.
  setenv("VEXA_TEST_KNOP_URL", endpoint.url().c_str(), 1);
  std::unique_ptr<HeldPost> early = openKnopConnection();
  // A connection whose handshake does not end within the wait counts as none.
  if (early && !endpoint.waitForAHandshake()) return nullptr;
  return early;
}

TEST_F(VexaKonpTest, TheTicketTravelsOnTheConnectionOpenedBeforeIt) {
  // Relays to the services' own knop port.
  const EndpointRelay endpoint(services_->knopPort());
  VPN vpn = issueTunnel({{"status", 201}});
  const std::unique_ptr<HeldPost> early = openAndWaitForTheHandshake(endpoint);
  ASSERT_NE(early, nullptr);
  EXPECT_TRUE(knopRequests().empty());  // connected, but nothing sent yet
  // Under this trust store no new connection to the endpoint verifies, so
  // only the one set up before can carry the ticket.
  setenv("SSL_CERT_FILE", services_->otherCaFile().c_str(), 1);
  auto status = VexaKonp(knopTicket(vpn), early.get());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 201);
  auto requests = knopRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("verdict"), "ok");

  // Whereas a ticket on a connection made now fails to verify the endpoint.
  auto fresh = VexaKonp(knopTicket(vpn));
  // The fresh attempt fails and the log still holds only the first request.
  ASSERT_FALSE(fresh);
  EXPECT_THAT(fresh.error().message, StartsWith("VexaKnop Http Post Error: "));
  EXPECT_EQ(knopRequests().size(), 1u);
}

// The connection may wait for its ticket longer than a request may take (a
// user reading the relay list, say); only the exchange itself is timed.
TEST_F(VexaKonpTest, TheWaitForTheTicketIsNotCountedAgainstTheDeadline) {
  const EndpointRelay endpoint(services_->knopPort());
  VPN vpn = issueTunnel({{"status", 201}});
  const std::unique_ptr<HeldPost> early = openAndWaitForTheHandshake(endpoint);
  ASSERT_NE(early, nullptr);
  // Waits one second past the client's deadline before the ticket is sent.
  std::this_thread::sleep_for(std::chrono::seconds(VEXA_TEST_HTTP_DEADLINE_SECONDS + 1));
  // Only the connection set up before verifies under this trust store.
  setenv("SSL_CERT_FILE", services_->otherCaFile().c_str(), 1);
  auto status = VexaKonp(knopTicket(vpn), early.get());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 201);
  EXPECT_EQ(knopRequests().size(), 1u);
}

TEST_F(VexaKonpTest, AnAbandonedEarlyConnectionSendsNothing) {
  const EndpointRelay endpoint(services_->knopPort());
  issueTunnel({{"status", 201}});
  std::unique_ptr<HeldPost> early = openAndWaitForTheHandshake(endpoint);
  ASSERT_NE(early, nullptr);
  // Destroying the held connection without ever giving it a ticket.
  early.reset();
  EXPECT_TRUE(knopRequests().empty());
}

TEST_F(VexaKonpTest, AConnectionTheEndpointDroppedMeanwhileIsReplacedByANewOne) {
  // The directory of the CA file, where the server's chain and key are read from.
  const std::string stateDir = services_->caFile().substr(0, services_->caFile().find_last_of('/'));
  const EndpointRelay endpoint(
      services_->knopPort(),
      EndpointRelay::DropFirst{stateDir + "/server.pem", stateDir + "/server-key.pem"});
  ASSERT_TRUE(endpoint.ready());
  // Set directly because the relay drops the first connection and never relays its handshake, so
  // openAndWaitForTheHandshake would wait in vain.
  setenv("VEXA_TEST_KNOP_URL", endpoint.url().c_str(), 1);
  VPN vpn = issueTunnel({{"status", 201}});
  const std::unique_ptr<HeldPost> early = openKnopConnection();
  ASSERT_NE(early, nullptr);
  ASSERT_TRUE(endpoint.waitForTheDrop());
  // Sent on the dropped connection, the ticket would be lost with it.
  auto status = VexaKonp(knopTicket(vpn), early.get());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 201);
  // Exactly one request arrived, on a new connection through the relay.
  EXPECT_EQ(knopRequests().size(), 1u);
}

struct EarlyFailureCase {
  std::string name;
  std::function<std::string()> knopURL;  // empty: the services' endpoint
  nlohmann::json knopAnswer;
};

// Whatever becomes of the connection opened before the ticket, the outcome
// and its text are those of a request made when the ticket is due.
TEST_F(VexaKonpTest, EarlyConnectionGivesTheOutcomeOfARequestMadeWhenDue) {
  // A loopback port for the endpoint-down case.
  const auto down = loopback::bindLoopback(AF_INET, std::nullopt);
  ASSERT_NE(down, nullptr);
  const PlainHttpPeer plain;
  ASSERT_TRUE(plain.ready());
  // A closed port, a peer that answers plain HTTP, a slow answer, an answer stalled past the
  // limit, and a refusal.
  const std::vector<EarlyFailureCase> cases = {
      {"endpoint down", [&] { return knopURLOnPort(down->port); }, {{"status", 201}}},
      {"endpoint refuses TLS", [&] { return knopURLOnPort(plain.port()); }, {{"status", 201}}},
      {"slow answer", {}, {{"status", 201}, {"stall", 1}}},
      {"answer stalls past the limit",
       {},
       {{"status", 201}, {"stall", VEXA_TEST_HTTP_STALL_SECONDS + 2}}},
      {"ticket refused", {}, {{"status", 403}, {"body", "no"}}},
  };
  const std::string servicesURL = services_->knopURL();
  for (const EarlyFailureCase& c : cases) {
    const std::string url = c.knopURL ? c.knopURL() : servicesURL;
    setenv("VEXA_TEST_KNOP_URL", url.c_str(), 1);
    VPN today = issueTunnel(c.knopAnswer);
    // The reference outcome: a request made without an early connection, to the same scripted
    // answer.
    const base::Result<int> expected = VexaKonp(knopTicket(today));

    // A second tunnel gives the early request a ticket of its own.
    VPN vpn = issueTunnel(c.knopAnswer);
    const std::unique_ptr<HeldPost> early = openKnopConnection();
    ASSERT_NE(early, nullptr) << c.name;
    // Time for the early connection to fail, or to be set up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const base::Result<int> got = VexaKonp(knopTicket(vpn), early.get());
    // Both must succeed or both fail; success compares the status, failure the message with
    // timings masked.
    ASSERT_EQ(got.has_value(), expected.has_value()) << c.name;
    if (expected) {
      EXPECT_EQ(*got, *expected) << c.name;
    } else {
      EXPECT_EQ(withoutTimings(got.error().message), withoutTimings(expected.error().message))
          << c.name;
    }
  }
  // Points the client back at the services' endpoint for later requests in this process.
  setenv("VEXA_TEST_KNOP_URL", servicesURL.c_str(), 1);
}

}  // namespace
}  // namespace vexa::access
