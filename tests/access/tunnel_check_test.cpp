/*
 * Tests the tunnel record check and the hiding of the token in quoted answers. Each check test
 * starts from usableTunnel, a record that passes checkTunnel, and changes one field, so a refusal
 * can be tied to that field; refusals must name the field first in the error. The remaining tests
 * pin how a refused value is quoted, that no error shows the token, and that withTokenHidden
 * replaces the value under every key decodeVPN would read the token from, also on text cut short
 * at any byte.
 */
#include "access/tunnel_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/record_decode.h"
#include "support/tunnel.h"

namespace vexa::access {
namespace {

// The shared test tunnel with remote address, token and time set to values the check accepts, so a
// case below differs from a passing record only in what it changes.
VPN usableTunnel() {
  VPN vpn = vexa::testing::tunnel();
  vpn.RemoteIP = "198.51.100.1";
  vpn.Token = "0f3a9c";
  vpn.UnixTime = 1.5;
  return vpn;
}

TEST(TunnelCheck, TakesWhatATunnelCanLookLike) {
  struct Case {
    std::string ip;
    std::int64_t port;
    std::string remoteIP;
    std::string token;
  };
  // Accepted shapes include IPv4, IPv6 (an IPv4-mapped one too) and host names with hyphens,
  // underscores, a leading digit or a last label that is not a hex number; ports 1 and 65535 are
  // the bounds; an empty remote address and an empty token pass, and a token may hold non-ASCII
  // text and blanks.
  const std::vector<Case> cases = {
      {"192.0.2.7", 22, "198.51.100.1", "abc"},
      {"::1", 1, "", ""},
      {"2001:db8::7", 65535, "2001:db8::1", "tok-en_1.2"},
      {"::ffff:127.0.0.1", 22, "10.0.0.1", "x"},
      {"relay-3.example.org", 22, "10.0.0.1", "x"},
      {"relay_3", 22, "10.0.0.1", "x"},
      {"3com.example", 22, "10.0.0.1", "x"},
      {"relay.0xfg", 22, "10.0.0.1", "x"},
      {"localhost", 22, "10.0.0.1", "令牌 with blanks"},
  };
  for (const Case& c : cases) {
    VPN vpn = usableTunnel();
    vpn.IP = c.ip;
    vpn.Port = c.port;
    vpn.RemoteIP = c.remoteIP;
    vpn.Token = c.token;
    base::Status usable = checkTunnel(vpn);
    // The error text is streamed only when the expectation fails, showing which rule refused an
    // input meant to pass.
    EXPECT_TRUE(usable) << c.ip << ": " << usable.error().message;
  }
}

TEST(TunnelCheck, RefusesEachHostileField) {
  struct Case {
    std::string field;  // the field the error must name first
    // A plain function pointer, so each lambda below must be capture-free; it spoils one field of
    // a usable record.
    void (*spoil)(VPN&);
  };
  // The ip cases cover leading hyphens, empty text, blanks, a line end, an embedded NUL, a tab,
  // shell characters, an at sign, a leading dot, brackets, a non-ASCII label and a name of 254
  // bytes; the port cases sit just outside 1..65535; the rest put a pipe, line end, NUL, DEL, ESC
  // or a two-byte C1 control into remote_ip or token.
  const std::vector<Case> cases = {
      {"ip", [](VPN& v) { v.IP = "-oProxyCommand=touch /tmp/owned"; }},
      {"ip", [](VPN& v) { v.IP = "-p2222"; }},
      {"ip", [](VPN& v) { v.IP = ""; }},
      {"ip", [](VPN& v) { v.IP = "127.0.0.1 -v"; }},
      {"ip", [](VPN& v) { v.IP = "127.0.0.1\n"; }},
      {"ip", [](VPN& v) { v.IP = std::string("127.0.0.1\0evil", 14); }},
      {"ip", [](VPN& v) { v.IP = "relay\tone"; }},
      {"ip", [](VPN& v) { v.IP = "host;reboot"; }},
      {"ip", [](VPN& v) { v.IP = "user@host"; }},
      {"ip", [](VPN& v) { v.IP = "$(id)"; }},
      {"ip", [](VPN& v) { v.IP = ".hidden"; }},
      {"ip", [](VPN& v) { v.IP = "[::1]"; }},
      {"ip", [](VPN& v) { v.IP = "例子.example"; }},
      {"ip", [](VPN& v) { v.IP = std::string(254, 'a'); }},
      // IPv4 addresses in the short forms the resolver still reads as such.
      {"ip", [](VPN& v) { v.IP = "127.1"; }},
      {"ip", [](VPN& v) { v.IP = "0x7f.1"; }},
      {"ip", [](VPN& v) { v.IP = "2130706433"; }},
      {"ip", [](VPN& v) { v.IP = "10.0.1."; }},
      {"ip", [](VPN& v) { v.IP = "017700000001"; }},
      {"port", [](VPN& v) { v.Port = 0; }},
      {"port", [](VPN& v) { v.Port = 70000; }},
      {"port", [](VPN& v) { v.Port = -22; }},
      {"port", [](VPN& v) { v.Port = 65536; }},
      {"remote_ip", [](VPN& v) { v.RemoteIP = "10.0.0.1|forged"; }},
      {"remote_ip", [](VPN& v) { v.RemoteIP = "10.0.0.1\n"; }},
      {"remote_ip", [](VPN& v) { v.RemoteIP = std::string("10.0.0.1\0", 9); }},
      {"token", [](VPN& v) { v.Token = "abc|22|x"; }},
      {"token", [](VPN& v) { v.Token = "abc\x7f"; }},
      {"token", [](VPN& v) { v.Token = "abc\x1b[2J"; }},
      {"token",
       [](VPN& v) {
         v.Token =
             "abc\xc2\x9b"
             "2J";
       }},
      {"token", [](VPN& v) { v.Token = "line\r\nbreak"; }},
  };
  for (const Case& c : cases) {
    VPN vpn = usableTunnel();
    c.spoil(vpn);
    base::Status usable = checkTunnel(vpn);
    // ASSERT rather than EXPECT, since error() below may be read only on a refused record; an
    // accepted case ends the test here.
    ASSERT_FALSE(usable) << c.field << " " << vpn.IP << " " << vpn.Port;
    // The trailing space makes the field name a whole word at the start of the message.
    EXPECT_TRUE(usable.error().message.starts_with(c.field + " ")) << usable.error().message;
  }
  // Not a hostile field, but the one the rules must not be confused by.
  EXPECT_TRUE(checkTunnel(usableTunnel()));
}

TEST(TunnelCheck, QuotesTheRefusedValueVisibly) {
  VPN vpn = usableTunnel();
  // Eleven bytes with a NUL at index 7; the expected text writes the NUL as \x00 inside double
  // quotes, so the tail after it stays visible.
  vpn.IP = std::string("1.2.3.4\0-oX", 11);
  base::Status usable = checkTunnel(vpn);
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().message,
            "ip \"1.2.3.4\\x00-oX\" is neither an IP address nor a host name");
}

TEST(TunnelCheck, NoErrorShowsTheToken) {
  VPN vpn = usableTunnel();
  // The trailing \x01 control byte makes the token fail the check; the message must still hold no
  // part of it.
  vpn.Token = "secret-one-time\x01";
  base::Status usable = checkTunnel(vpn);
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().message.find("secret"), std::string::npos) << usable.error().message;
}

TEST(TunnelCheck, AnswersQuotedInErrorsHideTheToken) {
  struct Case {
    std::string answer;
    std::string shown;
  };
  // A value under a key spelled token in any letter case becomes "***" whatever its type, even
  // with escaped quotes inside or an unterminated string; token as an array element, as a value,
  // inside a longer key, or in text that is not JSON is left untouched.
  const std::vector<Case> cases = {
      {R"({"ip":"1.2.3.4","token":"s3cr3t","port":22})",
       R"({"ip":"1.2.3.4","token":"***","port":22})"},
      {R"({"Token" : "a\"b,c}", "TOKEN":12345})", R"({"Token" : "***", "TOKEN":"***"})"},
      {R"({"token":"cut short)", R"({"token":"***")"},
      {R"(["token", "not a member"])", R"(["token", "not a member"])"},
      {R"({"tokens":"kept","x":"token"})", R"({"tokens":"kept","x":"token"})"},
      {"<html>token: s3cr3t</html>", "<html>token: s3cr3t</html>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(withTokenHidden(c.answer), c.shown) << c.answer;
}

// A key is the token's when the record decoder would take the token from it,
// whichever way the answer spells it; no other key is hidden.
TEST(TunnelCheck, TheTokenIsHiddenUnderEveryKeyTheDecoderTakesItFrom) {
  struct Case {
    std::string key;  // as written between the quotes
    bool isToken;
  };
  const std::vector<Case> cases = {
      {"token", true},
      {R"(tok\u0065n)", true},
      {R"(TOK\u0045N)", true},
      {R"(\u0074\u006F\u006b\u0065\u006E)", true},
      {R"(to\u212aen)", true},               // KELVIN SIGN, escaped
      {"to\u212aen", true},                  // and as it stands
      {R"(tok\u0065n\ud83d\ude00)", false},  // a surrogate pair after it
      {R"(tok\ud83d\ude00en)", false},
      {R"(tok\ud800en)", false},  // a lone surrogate
      {R"(tok\/en)", false},
      {R"(tok\u00zzn)", false},  // not an escape the decoder takes
      {R"(tok\u0065ns)", false},
      {R"(\u0000token)", false},
  };
  for (const Case& c : cases) {
    // The same record each round; only the spelling of the key between the quotes changes.
    const std::string answer = R"({"ip":"1.2.3.4",")" + c.key + R"(":"SECRET","port":22})";
    const std::string hidden = R"({"ip":"1.2.3.4",")" + c.key + R"(":"***","port":22})";
    EXPECT_EQ(withTokenHidden(answer), c.isToken ? hidden : answer) << c.key;
    // The decoder agrees, where it takes the answer at all.
    if (Decoded<VPN> vpn = decodeVPN(answer)) {
      EXPECT_EQ(vpn->Token == "SECRET", c.isToken) << c.key;
    } else {
      EXPECT_FALSE(c.isToken) << c.key;
    }
  }
}

// Text cut short anywhere, inside an escape too, is read as far as it goes.
TEST(TunnelCheck, HidingTheTokenTakesAnswersCutShortAnywhere) {
  // An escaped token key, a value holding a surrogate pair, and a plain token key with a number
  // value.
  const std::string answer = R"({"tok\u0065n":"SECRET","x":"\ud83d\ude00","token":12})";
  // Every prefix from empty to whole; looking for "SEC" rather than the whole secret catches a
  // value shown in part.
  for (std::size_t length = 0; length <= answer.size(); ++length) {
    const std::string shown = withTokenHidden(answer.substr(0, length));
    EXPECT_EQ(shown.find("SEC"), std::string::npos) << shown;
  }
  // On the whole answer both token keys are hidden, the number too, and the value under x is kept.
  EXPECT_EQ(withTokenHidden(answer), R"({"tok\u0065n":"***","x":"\ud83d\ude00","token":"***"})");
}

}  // namespace
}  // namespace vexa::access
