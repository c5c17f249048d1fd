#include "access/json_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "access/record_decode.h"
#include "base/text.h"

namespace vexa::access {
namespace {

using Kind = RecordDecodeError::Kind;

// The checker's verdict as an offset, nullopt when the text is well-formed.
std::optional<std::int64_t> syntaxErrorOffset(std::string_view text) {
  auto checked = checkJson(text);
  if (checked) return std::nullopt;
  return checked.error();
}

// The walker reads without bounds tests, so only the checker may hand one out.
static_assert(!std::is_constructible_v<JsonDecoder, std::string_view>);
static_assert(!std::is_constructible_v<JsonDecoder, const std::string&>);
static_assert(!std::is_copy_constructible_v<JsonDecoder>);

// ---------------------------------------------------------------- syntax

struct SyntaxCase {
  std::string body;
  std::int64_t offset;  // of the body plus its newline
};

void PrintTo(const SyntaxCase& c, std::ostream* out) {
  *out << base::quote(c.body) << " at " << c.offset;
}

class SyntaxOffsetTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxOffsetTest, ReportsTheOffsetOfTheOffendingByte) {
  const auto& c = GetParam();
  auto routes = decodeRoutesClient(c.body);
  ASSERT_FALSE(routes.has_value());
  EXPECT_EQ(routes.error().kind, Kind::Syntax);
  EXPECT_EQ(routes.error().offset, c.offset);
  auto tunnel = decodeVPN(c.body);
  ASSERT_FALSE(tunnel.has_value());
  EXPECT_EQ(tunnel.error().kind, Kind::Syntax);
  EXPECT_EQ(tunnel.error().offset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, SyntaxOffsetTest,
    ::testing::Values(
        // Too early an end counts the whole text: the body and its newline.
        SyntaxCase{"", 1}, SyntaxCase{"{", 2}, SyntaxCase{"   ", 4}, SyntaxCase{"[1,", 4},
        SyntaxCase{"{\"ip\"", 6}, SyntaxCase{"{\"ip\":", 7},
        // Inside a token the newline itself is the offending byte: the same count.
        SyntaxCase{"\"abc", 5}, SyntaxCase{"tru", 4}, SyntaxCase{"12.", 4}, SyntaxCase{"-", 2},
        SyntaxCase{"1e", 3}, SyntaxCase{"1e+", 4},
        // A wrong byte is counted with the bytes before it.
        SyntaxCase{"<html>", 1}, SyntaxCase{"<html><body>502</body></html>", 1},
        SyntaxCase{"{}x", 3}, SyntaxCase{"{} {}", 4}, SyntaxCase{"{\"a\":1}{}", 8},
        SyntaxCase{"[1,]", 4}, SyntaxCase{"{,}", 2}, SyntaxCase{"{\"a\" 1}", 6},
        SyntaxCase{"{\"a\":1,}", 8}, SyntaxCase{"{\"a\":1 \"b\":2}", 8}, SyntaxCase{"{'a':1}", 2},
        SyntaxCase{"{\"routes\":[}", 12}, SyntaxCase{"nul", 4}, SyntaxCase{"nulL", 4},
        SyntaxCase{"truex", 5}, SyntaxCase{"01", 2}, SyntaxCase{"[01]", 3}, SyntaxCase{"-a", 2},
        SyntaxCase{"1.e5", 3}, SyntaxCase{"+1", 1}, SyntaxCase{".5", 1}, SyntaxCase{"\"a\\x\"", 4},
        SyntaxCase{"\"\\u12G4\"", 6}, SyntaxCase{"\"a\tb\"", 3}, SyntaxCase{"\xef\xbb\xbf{}", 1},
        SyntaxCase{"{\"a\":NaN}", 6}, SyntaxCase{"{\"a\":[1 2]}", 9}));

TEST(JsonSyntax, AcceptsOneValueWithBlanksAround) {
  for (std::string text : {"{}\n", " \t\r\n{ } \n", "null\n", "[1, -0, 2.5e-3, \"x\", true]\n",
                           "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"\n", "0\n", "-0.0E+0\n"}) {
    EXPECT_EQ(syntaxErrorOffset(text), std::nullopt) << text;
  }
}

TEST(JsonSyntax, RefusesNestingDeeperThanTenThousand) {
  std::string deepest = std::string(10000, '[') + std::string(10000, ']') + "\n";
  EXPECT_EQ(syntaxErrorOffset(deepest), std::nullopt);
  std::string tooDeep = std::string(10001, '[') + std::string(10001, ']') + "\n";
  EXPECT_EQ(syntaxErrorOffset(tooDeep), 10001);
  // Deep values under an unknown key are checked, then skipped without harm.
  std::string body = "{\"x\":" + std::string(9000, '[') + std::string(9000, ']') + ",\"ip\":\"a\"}";
  auto vpn = decodeVPN(body);
  ASSERT_TRUE(vpn.has_value());
  EXPECT_EQ(vpn->IP, "a");
}

TEST(JsonSyntax, SyntaxErrorWinsOverAnEarlierShapeError) {
  auto vpn = decodeVPN("{\"port\":\"22\",\"ip\":}");
  ASSERT_FALSE(vpn.has_value());
  EXPECT_EQ(vpn.error().kind, Kind::Syntax);
  EXPECT_EQ(vpn.error().offset, 19);
}

// ---------------------------------------------------------------- records

TEST(RecordDecode, FillsEveryFieldOfARouteAnswer) {
  auto routes = decodeRoutesClient(R"({
    "routes": [
      {"nodes": [{"computing_center": "c9", "ip": "192.0.2.1", "tunnel_id": 17,
                  "connections": 3, "traffic_load": 40, "port": 2222, "link_type": 1},
                 {"ip": "2001:db8::1", "tunnel_id": 18, "port": 22}],
       "area_code": 5, "name": "north", "weight": 9},
      {"nodes": [], "name": "empty"}
    ],
    "client": {"ip": "198.51.100.4", "isp": "Example"}
  })");
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->Routes.size(), 2u);
  const NodesArea& north = routes->Routes[0];
  EXPECT_EQ(north.AreaCode, 5);
  EXPECT_EQ(north.Name, "north");
  EXPECT_EQ(north.Weight, 9);
  ASSERT_EQ(north.Nodes.size(), 2u);
  const Node& first = north.Nodes[0];
  EXPECT_EQ(first.ComputingCenter, "c9");
  EXPECT_EQ(first.IP, "192.0.2.1");
  EXPECT_EQ(first.TunnelId, 17);
  EXPECT_EQ(first.Connections, 3);
  EXPECT_EQ(first.TrafficLoad, 40);
  EXPECT_EQ(first.Port, 2222);
  EXPECT_EQ(first.Link_Type, 1);
  EXPECT_EQ(first.Name, "");
  EXPECT_EQ(north.Nodes[1].IP, "2001:db8::1");
  EXPECT_EQ(north.Nodes[1].TunnelId, 18);
  EXPECT_TRUE(routes->Routes[1].Nodes.empty());
  EXPECT_EQ(routes->Routes[1].Name, "empty");
  EXPECT_EQ(routes->Client.IP, "198.51.100.4");
  EXPECT_EQ(routes->Client.Isp, "Example");
}

TEST(RecordDecode, FillsEveryFieldOfATunnelAnswer) {
  auto vpn = decodeVPN(
      R"({"ip":"192.0.2.7","token":"t0k","unix_time":1734160000.123456,"port":22,"remote_ip":"10.0.0.5"})");
  ASSERT_TRUE(vpn.has_value());
  EXPECT_EQ(vpn->IP, "192.0.2.7");
  EXPECT_EQ(vpn->Token, "t0k");
  EXPECT_DOUBLE_EQ(vpn->UnixTime, 1734160000.123456);
  EXPECT_EQ(vpn->Port, 22);
  EXPECT_EQ(vpn->RemoteIP, "10.0.0.5");
}

TEST(RecordDecode, MatchesKeysWithoutRegardToCase) {
  auto routes = decodeRoutesClient(
      R"({"ROUTES":[{"Nodes":[{"IP":"192.0.2.1","Tunnel_ID":7,"PORT":22,"Link_Type":2}],)"
      R"("NAME":"north","Area_Code":3}],"CLIENT":{"Ip":"a","ISP":"b"}})");
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->Routes.size(), 1u);
  ASSERT_EQ(routes->Routes[0].Nodes.size(), 1u);
  EXPECT_EQ(routes->Routes[0].Nodes[0].IP, "192.0.2.1");
  EXPECT_EQ(routes->Routes[0].Nodes[0].TunnelId, 7);
  EXPECT_EQ(routes->Routes[0].Nodes[0].Port, 22);
  EXPECT_EQ(routes->Routes[0].Nodes[0].Link_Type, 2);
  EXPECT_EQ(routes->Routes[0].Name, "north");
  EXPECT_EQ(routes->Routes[0].AreaCode, 3);
  EXPECT_EQ(routes->Client.IP, "a");
  EXPECT_EQ(routes->Client.Isp, "b");
}

TEST(RecordDecode, FoldsTheKelvinSignAndLongSLikeTheirLetters) {
  // U+212A KELVIN SIGN folds with k, U+017F LATIN SMALL LETTER LONG S with s.
  auto vpn = decodeVPN(
      "{\"to\xe2\x84\xaa"
      "en\":\"x\",\"port\":1}");
  ASSERT_TRUE(vpn.has_value());
  EXPECT_EQ(vpn->Token, "x");
  auto routes = decodeRoutesClient("{\"client\":{\"i\xc5\xbfp\":\"y\"}}");
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->Client.Isp, "y");
  // Other look-alikes do not match.
  auto other = decodeVPN("{\"\xc4\xb1p\":\"z\"}");  // dotless i
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->IP, "");
}

TEST(RecordDecode, FillsTheNodeNameFromANameKeyInAnyCase) {
  for (std::string key : {"Name", "name", "NAME", "nAmE"}) {
    auto routes = decodeRoutesClient("{\"routes\":[{\"nodes\":[{\"" + key + "\":\"n1\"}]}]}");
    ASSERT_TRUE(routes.has_value()) << key;
    EXPECT_EQ(routes->Routes.at(0).Nodes.at(0).Name, "n1") << key;
  }
}

TEST(RecordDecode, IgnoresUnknownKeysWhateverTheirValue) {
  auto vpn =
      decodeVPN(R"({"extra":{"a":[1,{"b":"}]\"{"}],"c":null},"ip":"x","more":[[],{}],"n":-1.5e9,)"
                R"("t":true,"f":false,"port":22})");
  ASSERT_TRUE(vpn.has_value());
  EXPECT_EQ(vpn->IP, "x");
  EXPECT_EQ(vpn->Port, 22);
}

TEST(RecordDecode, NullAndMissingKeysLeaveFieldsEmpty) {
  auto vpn = decodeVPN(R"({"ip":null,"token":null,"unix_time":null,"port":null,"remote_ip":null})");
  ASSERT_TRUE(vpn.has_value());
  EXPECT_EQ(vpn->IP, "");
  EXPECT_EQ(vpn->Token, "");
  EXPECT_EQ(vpn->UnixTime, 0.0);
  EXPECT_EQ(vpn->Port, 0);
  EXPECT_EQ(vpn->RemoteIP, "");
  auto routes = decodeRoutesClient(R"({"routes":null,"client":null})");
  ASSERT_TRUE(routes.has_value());
  EXPECT_TRUE(routes->Routes.empty());
  auto empty = decodeRoutesClient("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Routes.empty());
  EXPECT_EQ(empty->Client.IP, "");
}

TEST(RecordDecode, ALaterDuplicateKeyWins) {
  auto vpn = decodeVPN(R"({"ip":"a","IP":"b","port":1,"port":2})");
  ASSERT_TRUE(vpn.has_value());
  EXPECT_EQ(vpn->IP, "b");
  EXPECT_EQ(vpn->Port, 2);
}

TEST(RecordDecode, TheLiteralNullIsNoRecord) {
  for (std::string body : {"null", "  null \n"}) {
    auto routes = decodeRoutesClient(body);
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error().kind, Kind::NoRecord);
    auto vpn = decodeVPN(body);
    ASSERT_FALSE(vpn.has_value());
    EXPECT_EQ(vpn.error().kind, Kind::NoRecord);
  }
}

struct IntegerCase {
  std::string number;
  bool fits;
  std::int64_t value;
};

void PrintTo(const IntegerCase& c, std::ostream* out) {
  *out << base::quote(c.number);
}

class IntegerFieldTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerFieldTest, TakesOnlyWholeNumbersInRange) {
  const auto& c = GetParam();
  auto vpn = decodeVPN("{\"port\":" + c.number + "}");
  if (c.fits) {
    ASSERT_TRUE(vpn.has_value()) << c.number;
    EXPECT_EQ(vpn->Port, c.value);
  } else {
    ASSERT_FALSE(vpn.has_value()) << c.number;
    EXPECT_EQ(vpn.error().kind, Kind::Shape);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, IntegerFieldTest,
    ::testing::Values(
        IntegerCase{"22", true, 22}, IntegerCase{"-0", true, 0},
        IntegerCase{"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
        IntegerCase{"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
        IntegerCase{"9223372036854775808", false, 0}, IntegerCase{"-9223372036854775809", false, 0},
        IntegerCase{"22.0", false, 0}, IntegerCase{"2e1", false, 0}, IntegerCase{"22E0", false, 0},
        IntegerCase{"\"22\"", false, 0}, IntegerCase{"true", false, 0},
        IntegerCase{"[22]", false, 0}, IntegerCase{"{\"v\":22}", false, 0}));

TEST(RecordDecode, TheTimeStampTakesAnyNumberADoubleHolds) {
  struct Case {
    std::string number;
    double value;
  };
  for (const Case& c : {Case{"1734160000.5", 1734160000.5}, Case{"17", 17.0},
                        Case{"-1.5e3", -1500.0}, Case{"2E-3", 0.002}, Case{"1e-400", 0.0}}) {
    auto vpn = decodeVPN("{\"unix_time\":" + c.number + "}");
    ASSERT_TRUE(vpn.has_value()) << c.number;
    EXPECT_DOUBLE_EQ(vpn->UnixTime, c.value) << c.number;
  }
  for (std::string bad : {"1e400", "-1e400", "\"1.5\"", "false"}) {
    auto vpn = decodeVPN("{\"unix_time\":" + bad + "}");
    ASSERT_FALSE(vpn.has_value()) << bad;
    EXPECT_EQ(vpn.error().kind, Kind::Shape) << bad;
  }
}

TEST(RecordDecode, ValuesOfTheWrongShapeDropTheRecord) {
  for (std::string body :
       {R"({"routes":"north"})", R"({"routes":{"nodes":[]}})", R"({"routes":[1]})",
        R"({"routes":[{"nodes":[{"ip":1}]}]})", R"({"routes":[{"nodes":{}}]})",
        R"({"routes":[{"name":["n"]}]})", R"({"client":"me"})", R"({"client":{"isp":7}})", R"([])",
        R"("routes")", R"(7)", R"(true)"}) {
    auto routes = decodeRoutesClient(body);
    ASSERT_FALSE(routes.has_value()) << body;
    EXPECT_EQ(routes.error().kind, Kind::Shape) << body;
  }
  for (std::string body : {R"({"ip":1})", R"({"token":{}})", R"({"remote_ip":[]})",
                           R"({"ip":true})", R"([{"ip":"a"}])"}) {
    auto vpn = decodeVPN(body);
    ASSERT_FALSE(vpn.has_value()) << body;
    EXPECT_EQ(vpn.error().kind, Kind::Shape) << body;
  }
}

TEST(RecordDecode, DecodesStringEscapesAndRepairsBrokenText) {
  struct Case {
    std::string json;
    std::string text;
  };
  for (const Case& c : {
           Case{R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
           Case{R"("\u00e9\u4e2d")", "\xc3\xa9\xe4\xb8\xad"},
           Case{R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
           Case{R"("\u0000")", std::string(1, '\0')},
           // Lone surrogates become U+FFFD; the next escape is taken on its own.
           Case{R"("\ud800x")", "\xef\xbf\xbdx"},
           Case{R"("\ude00")", "\xef\xbf\xbd"},
           Case{R"("\ud800\u0041")",
                "\xef\xbf\xbd"
                "A"},
           // Raw UTF-8 passes; each invalid byte becomes U+FFFD.
           Case{"\"\xc3\xa9\xe4\xb8\xad\"", "\xc3\xa9\xe4\xb8\xad"},
           Case{"\"a\xff"
                "b\"",
                "a\xef\xbf\xbd"
                "b"},
           Case{"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
           Case{"\"\xc3\"", "\xef\xbf\xbd"},
       }) {
    auto vpn = decodeVPN("{\"token\":" + c.json + "}");
    ASSERT_TRUE(vpn.has_value()) << c.json;
    EXPECT_EQ(vpn->Token, c.text) << c.json;
  }
}

TEST(JsonDecoderFields, PrefersAnExactKeyOverOneThatDiffersInCase) {
  const std::string text = R"({"IP":"upper","ip":"lower","Ip":"mixed"})"
                           "\n";
  auto checked = checkJson(text);
  ASSERT_TRUE(checked.has_value());
  JsonDecoder& decoder = *checked;
  std::string exactLower, exactUpper;
  decoder.object({
      {"ip", [&](JsonDecoder& d) { d.string(exactLower); }},
      {"IP", [&](JsonDecoder& d) { d.string(exactUpper); }},
  });
  EXPECT_FALSE(decoder.shapeError());
  // "Ip" matches no key exactly and goes to the first that folds alike.
  EXPECT_EQ(exactUpper, "upper");
  EXPECT_EQ(exactLower, "mixed");
}

TEST(JsonString, DecodesOneStringLiteralAndNothingElse) {
  struct Case {
    std::string literal;
    std::optional<std::string> text;
  };
  for (const Case& c : {
           Case{R"("tok\u0065n")", "token"},
           Case{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
           Case{R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
           Case{R"("\udc00x")", "\xef\xbf\xbdx"},
           Case{R"("")", ""},
           Case{R"("a" )", std::nullopt},
           Case{R"( "a")", std::nullopt},
           Case{R"("a)", std::nullopt},
           Case{R"("\u00")", std::nullopt},
           Case{R"("\q")", std::nullopt},
           Case{"\"a\nb\"", std::nullopt},
           Case{"12", std::nullopt},
           Case{"null", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(decodeJsonString(c.literal), c.text) << c.literal;
  }
}

TEST(JsonString, KeysMatchAFieldAsTheRecordsMatchThem) {
  EXPECT_TRUE(jsonKeyMatches("TOKEN", "token"));
  EXPECT_TRUE(
      jsonKeyMatches("to\xe2\x84\xaa"
                     "en",
                     "token"));
  EXPECT_TRUE(jsonKeyMatches("remote_ip", "Remote_IP"));
  EXPECT_FALSE(jsonKeyMatches("tokens", "token"));
  EXPECT_FALSE(jsonKeyMatches("tok", "token"));
}

}  // namespace
}  // namespace vexa::access
