#include "access/relay_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vexa::access {
namespace {

Node node(std::string ip, std::int64_t tunnelId, std::int64_t port = 22) {
  Node n;
  n.IP = std::move(ip);
  n.TunnelId = tunnelId;
  n.Port = port;
  n.Name = "stale";  // the filter must overwrite it
  return n;
}

NodesArea area(std::string name, std::vector<Node> nodes) {
  NodesArea a;
  a.Name = std::move(name);
  a.Nodes = std::move(nodes);
  return a;
}

// "IP@area#tunnel" per node, to compare whole lists at a glance.
std::vector<std::string> describe(const std::vector<Node>& nodes) {
  std::vector<std::string> lines;
  for (const Node& n : nodes) {
    lines.push_back(n.IP + "@" + n.Name + "#" + std::to_string(n.TunnelId));
  }
  return lines;
}

// --- address family ---------------------------------------------------------

TEST(IsIPv4, DottedAndMappedFormsAreIpv4) {
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"10.0.0.1", true},         {"255.255.255.255", true},       {"::ffff:10.0.0.2", true},
      {"::FFFF:7f00:1", true},    {"0:0:0:0:0:ffff:a00:1", true},  {"::1", false},
      {"2001:db8::1", false},     {"::10.0.0.1", false},  // IPv4-compatible, not mapped
      {"::fffe:10.0.0.1", false}, {"relay.example", std::nullopt}, {"", std::nullopt},
      {"10.0.0", std::nullopt},   {"10.0.0.256", std::nullopt},    {" 10.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},    {"fe80::1%eth0", std::nullopt},
  };
  for (const auto& [text, ipv4] : cases) {
    const std::optional<IP> parsed = parseIP(text);
    ASSERT_EQ(parsed.has_value(), ipv4.has_value()) << text;
    if (parsed) {
      EXPECT_EQ(isIPv4(*parsed), *ipv4) << text;
    }
  }
}

TEST(VpnLinkList, SplitsByFamilyInAnswerOrderNamedAfterTheArea) {
  const std::vector<NodesArea> routes = {
      area("North", {node("10.0.0.1", 1), node("2001:db8::1", 2), node("::ffff:10.0.0.2", 3),
                     node("relay.example", 4), node("", 5)}),
      area("Empty", {}),
      area("South", {node("10.0.0.1", 6), node("::1", 7), node("10.0.0.1", 8)}),
  };
  const std::vector<std::string> ipv4 = {"10.0.0.1@North#1", "::ffff:10.0.0.2@North#3",
                                         "10.0.0.1@South#6", "10.0.0.1@South#8"};
  const std::vector<std::string> ipv6 = {"2001:db8::1@North#2", "relay.example@North#4", "@North#5",
                                         "::1@South#7"};
  EXPECT_EQ(describe(vpnLinkIpv4List(routes)), ipv4);
  EXPECT_EQ(describe(vpnLinkIpv6List(routes)), ipv6);
  EXPECT_EQ(describe(vpnLinkIpList(false, routes)), ipv4);
  EXPECT_EQ(describe(vpnLinkIpList(true, routes)), ipv6);
  EXPECT_TRUE(vpnLinkIpList(true, {area("Only v4", {node("10.0.0.1", 1)})}).empty());
  EXPECT_TRUE(vpnLinkIpList(false, {}).empty());
}

TEST(ShowVpnLinkList, NumbersFromZeroWithAreaAndTunnel) {
  const std::vector<Node> links =
      vpnLinkIpv4List({area("Beijing 1", {node("10.0.0.1", 17), node("10.0.0.2", 4)}),
                       area("广州", {node("10.0.0.3", 250)})});
  std::ostringstream out;
  showVpnLinkList(links, out);
  EXPECT_EQ(out.str(), "[0]. Beijing 1 (17)\n[1]. Beijing 1 (4)\n[2]. 广州 (250)\n");
}

// --- automatic choice -------------------------------------------------------

struct ChoiceCase {
  std::vector<std::int64_t> results;
  std::size_t chosen;
};

const std::vector<ChoiceCase> kChoiceCases = {
    {{0, 40, 25}, 2}, {{30, 0, 30}, 0},  {{0, 0, 0}, 0}, {{12, 12}, 0},
    {{7}, 0},         {{0}, 0},          {{0, 0, 4}, 2}, {{9, 8, 7}, 2},
    {{3, 9, 3}, 0},   {{0, 7, 3, 3}, 2}, {{5, 0, 4}, 2}, {{1, 2, 0}, 0},
};

TEST(FastestLink, SmallestNonZeroWinsEarliestOnTies) {
  for (const ChoiceCase& c : kChoiceCases) {
    EXPECT_EQ(fastestLink(c.results), c.chosen) << ::testing::PrintToString(c.results);
  }
}

std::vector<Node> numberedLinks(std::size_t count) {
  std::vector<NodesArea> routes(1);
  routes[0].Name = "Area";
  for (std::size_t i = 0; i < count; ++i) {
    routes[0].Nodes.push_back(node("10.0.0." + std::to_string(i + 1),
                                   100 + static_cast<std::int64_t>(i),
                                   2200 + static_cast<std::int64_t>(i)));
  }
  return vpnLinkIpv4List(routes);
}

TEST(ChooseVpnLink, ProbesEveryNodeInOrderAndTakesTheFastest) {
  for (const ChoiceCase& c : kChoiceCases) {
    const std::vector<Node> links = numberedLinks(c.results.size());
    std::vector<std::string> probed;
    const ProbeFunction probe = [&](const std::string& host, std::int64_t port) {
      probed.push_back(host + ":" + std::to_string(port));
      return c.results[probed.size() - 1];
    };
    const base::Result<Node> chosen = chooseVpnLink(links, false, probe);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->TunnelId, links[c.chosen].TunnelId) << ::testing::PrintToString(c.results);
    std::vector<std::string> expected;
    for (const Node& n : links)
      expected.push_back(n.IP + ":" + std::to_string(n.Port));
    EXPECT_EQ(probed, expected);
  }
}

TEST(ChooseVpnLink, NoLinksIsAnError) {
  bool probed = false;
  const base::Result<Node> chosen = chooseVpnLink({}, true, [&](const std::string&, std::int64_t) {
    probed = true;
    return std::int64_t{1};
  });
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message, "get vpn link ip list is empty.");
  EXPECT_FALSE(probed);
}

// Points std::cin and std::cout at strings for one scope.
class TerminalSwap {
 public:
  explicit TerminalSwap(const std::string& input)
      : in_(input), oldIn_(std::cin.rdbuf(in_.rdbuf())), oldOut_(std::cout.rdbuf(out_.rdbuf())) {}
  ~TerminalSwap() {
    std::cin.rdbuf(oldIn_);
    std::cout.rdbuf(oldOut_);
  }
  std::string output() const { return out_.str(); }

 private:
  std::istringstream in_;
  std::ostringstream out_;
  std::streambuf* oldIn_;
  std::streambuf* oldOut_;
};

constexpr const char* kPrompt =
    "\033[0;32mPlease input a nubmer continue or enter 'q' to quit:\033[0m";

TEST(ChooseVpnLink, UserPickReplacesTheFastestAfterAllProbes) {
  const std::vector<Node> links = numberedLinks(3);
  const TerminalSwap terminal("0\n");
  std::vector<std::string> shownWhenProbed;
  const ProbeFunction probe = [&](const std::string&, std::int64_t) {
    shownWhenProbed.push_back(terminal.output());
    return std::int64_t{40} - static_cast<std::int64_t>(shownWhenProbed.size());
  };
  const base::Result<Node> chosen = chooseVpnLink(links, true, probe);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->TunnelId, 100);  // the probe alone would have taken the last node
  EXPECT_EQ(shownWhenProbed, std::vector<std::string>(3, ""));
  EXPECT_EQ(terminal.output(), std::string("Super Computing link list:\n") +
                                   "[0]. Area (100)\n[1]. Area (101)\n[2]. Area (102)\n" + kPrompt);
}

// --- the prompt ---------------------------------------------------------------

const std::vector<Node> kThreeLinks =
    vpnLinkIpv4List({area("East", {node("10.0.0.1", 31), node("10.0.0.2", 32)}),
                     area("West", {node("10.0.0.3", 33)})});

const std::string kRound = std::string("Super Computing link list:\n") +
                           "[0]. East (31)\n[1]. East (32)\n[2]. West (33)\n" + kPrompt;
const std::string kOverRange = "\033[1;31myour select number is over range!\033[0m\n";

std::string selectError(const std::string& quoted) {
  return "\033[1;31mselect link error: " + quoted + " is not a whole number \033[0m\n";
}

struct DialogueCase {
  std::string input;
  std::optional<std::int64_t> picked;  // nothing: the user quit or the input ended
  std::string output;
};

TEST(SelectVpnLinkDialogue, AnswersFromTheTerminal) {
  const std::string endOfInput = "\n";
  const std::vector<DialogueCase> cases = {
      {"1\n", 1, kRound},
      {"3\n-1\n2\n", 2, kRound + kOverRange + kRound + kOverRange + kRound},
      {"x\nqq\n0\n", 0, kRound + selectError("\"x\"") + kRound + selectError("\"qq\"") + kRound},
      {"q\n", std::nullopt, kRound},
      {"Q\n2\n", std::nullopt, kRound},
      {"q", std::nullopt, kRound},
      {"+1\n", 1, kRound},
      {"01\n", 1, kRound},
      {"-0\n", 0, kRound},
      {"5\n\n", std::nullopt, kRound + kOverRange + kRound + kOverRange + kRound + endOfInput},
      {"\n2\n", 2, kRound + selectError("\"\"") + kRound},
      {"", std::nullopt, kRound + endOfInput},
      {"x\n\n", std::nullopt,
       kRound + selectError("\"x\"") + kRound + selectError("\"x\"") + kRound + endOfInput},
      {"  2   and more words\n", 2, kRound},
      {"\t1\r\n", 1, kRound},
      {"q 1\n", std::nullopt, kRound},
      {"1x\n", std::nullopt, kRound + selectError("\"1x\"") + kRound + endOfInput},
      {"+-1\n", std::nullopt, kRound + selectError("\"+-1\"") + kRound + endOfInput},
      {"\x1b[2J\n", std::nullopt, kRound + selectError("\"\\x1b[2J\"") + kRound + endOfInput},
      {"99999999999999999999\n", std::nullopt,
       kRound + "\033[1;31mselect link error: \"99999999999999999999\" is too large a number " +
           "\033[0m\n" + kRound + endOfInput},
      {"9223372036854775807\n", std::nullopt, kRound + kOverRange + kRound + endOfInput},
  };
  for (const DialogueCase& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    const std::optional<Node> picked = selectVpnLinkDialogue(kThreeLinks, in, out);
    ASSERT_EQ(picked.has_value(), c.picked.has_value()) << ::testing::PrintToString(c.input);
    if (picked) {
      EXPECT_EQ(picked->TunnelId, kThreeLinks[*c.picked].TunnelId) << c.input;
    }
    EXPECT_EQ(out.str(), c.output) << ::testing::PrintToString(c.input);
  }
}

TEST(ParseDecimal, SignedDecimalIntegersOnly) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
      {"0x1", std::nullopt},
      {"1.0", std::nullopt},
      {"١", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    const base::Result<std::int64_t> parsed = parseDecimal(text);
    ASSERT_EQ(parsed.has_value(), value.has_value()) << text;
    if (parsed) {
      EXPECT_EQ(*parsed, *value) << text;
    }
  }
}

TEST(SelectVpnLink, QuittingEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::string input : {"q\n", "Q\n", "", "7\n"}) {
    EXPECT_EXIT(
        {
          const TerminalSwap terminal(input);
          selectVpnLink(kThreeLinks);
        },
        ::testing::ExitedWithCode(1), "")
        << ::testing::PrintToString(input);
  }
}

TEST(SelectVpnLink, ReturnsThePickedNode) {
  const TerminalSwap terminal("2\n");
  EXPECT_EQ(selectVpnLink(kThreeLinks).TunnelId, 33);
  EXPECT_EQ(terminal.output(), kRound);
}

}  // namespace
}  // namespace vexa::access
