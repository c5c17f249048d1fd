/*
 * Exercises the choice of relay link. parseIP and isIPv4 sort node addresses into the IPv4 and
 * IPv6 lists, and showVpnLinkList prints them. fastestLink and chooseVpnLink pick a node, either
 * by probing or by asking the user. probeLinks is checked for overlap, cap and time budget, and
 * the prompt dialogue for its parsing of numbers and its quit signal. TableProbe, OverlapGate and
 * TerminalSwap are the scaffolding: a probe that answers by address, a barrier that measures how
 * many probes run at once, and a swap of the process's real standard input and output.
 */
#include "access/relay_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/standard_input.h"

namespace vexa::access {
namespace {

Node node(std::string ip, std::int64_t tunnelId, std::int64_t port = 22) {
  Node n;
  n.IP = std::move(ip);
  n.TunnelId = tunnelId;
  n.Port = port;
  // A placeholder name, so the expected lists prove each node's name is replaced by its area's
  // name.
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
  // An empty optional means parseIP must reject the text. Mapped forms (::ffff:a.b.c.d) count as
  // IPv4, while compatible forms, brackets and zone suffixes do not.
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
  // Nodes whose IP does not parse, such as "relay.example" or "", end up in the IPv6 list.
  // Duplicate addresses are kept, and an empty area adds nothing.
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
  // The boolean picks the family: false gives the IPv4 list and true gives the IPv6 list.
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
  // Each line is "[index]. area (tunnel)". The index counts from 0 across areas, and non-ASCII
  // area names pass through unchanged.
  EXPECT_EQ(out.str(), "[0]. Beijing 1 (17)\n[1]. Beijing 1 (4)\n[2]. 广州 (250)\n");
}

// --- automatic choice -------------------------------------------------------

struct ChoiceCase {
  std::vector<std::int64_t> results;
  std::size_t chosen;
};

// The expected index is the smallest non-zero result, the earliest one on a tie, or 0 when every
// result is 0. For example, {0, 40, 25} gives index 2 (result 25), {5, 0, 4} gives 2, and {0, 0,
// 0} gives 0.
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

// The probes overlap, so a table probe answers by address rather than by the
// order of its calls, and records under a lock.
class TableProbe {
 public:
  TableProbe(const std::vector<Node>& links, const std::vector<std::int64_t>& results) {
    // results is read in step with links, so it needs at least links.size() entries.
    for (std::size_t i = 0; i < links.size(); ++i)
      resultByAddress_[address(links[i].IP, links[i].Port)] = results[i];
  }
  ProbeFunction function() {
    return [this](const std::string& host, std::int64_t port) {
      const std::string key = address(host, port);
      const std::lock_guard lock(mutex_);
      probed_.push_back(key);
      // at() throws for an address not in the table, so a probe of any host or port outside the
      // list fails the test.
      return resultByAddress_.at(key);
    };
  }
  // Every address probed, sorted.
  std::vector<std::string> probed() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> sorted = probed_;
    // Overlapping probes record in no fixed order, so sorting allows comparison with the expected
    // set.
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  static std::string address(const std::string& host, std::int64_t port) {
    return host + ":" + std::to_string(port);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::int64_t> resultByAddress_;
  std::vector<std::string> probed_;
};

TEST(ChooseVpnLink, ProbesEveryNodeOnceAndTakesTheFastest) {
  for (const ChoiceCase& c : kChoiceCases) {
    const std::vector<Node> links = numberedLinks(c.results.size());
    TableProbe probe(links, c.results);
    // With false, nothing is asked at a prompt; the choice comes from probing alone.
    const base::Result<Node> chosen = chooseVpnLink(links, false, probe.function());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->TunnelId, links[c.chosen].TunnelId) << ::testing::PrintToString(c.results);
    std::vector<std::string> expected;
    for (const Node& n : links)
      expected.push_back(TableProbe::address(n.IP, n.Port));
    std::sort(expected.begin(), expected.end());
    // A sorted match with one entry per node shows that every node was probed exactly once, with
    // no repeats.
    EXPECT_EQ(probe.probed(), expected);
  }
}

// Holds every probe until `expected` probes are under way at once. When they
// never are (the probes run one after another), each gives up after a long
// grace and reports a result of 0, which changes the choice.
class OverlapGate {
 public:
  explicit OverlapGate(std::size_t expected) : expected_(expected) {}
  // True when all expected probes met; false when this one waited in vain.
  bool arriveAndWait() {
    std::unique_lock lock(mutex_);
    // arrived_ counts every arrival, while running_ counts only probes still inside the wait;
    // peak_ keeps the highest value running_ reached.
    ++arrived_;
    ++running_;
    peak_ = std::max(peak_, running_);
    // Wakes the probes already waiting so that each checks again whether the count is complete.
    met_.notify_all();
    const bool all =
        met_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_ >= expected_; });
    --running_;
    return all;
  }
  std::size_t peak() {
    const std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable met_;
  std::size_t expected_;
  std::size_t arrived_ = 0;
  std::size_t running_ = 0;
  std::size_t peak_ = 0;
};

// The same table of node sets as the sequential rule: every choice must come
// out as fastestLink says, and only when all probes of the set ran at once.
TEST(ProbeLinks, AllNodesAreProbedAtTheSameTime) {
  for (const ChoiceCase& c : kChoiceCases) {
    const std::vector<Node> links = numberedLinks(c.results.size());
    TableProbe table(links, c.results);
    const ProbeFunction answer = table.function();
    OverlapGate gate(links.size());
    bool allMet = true;
    std::mutex metMutex;
    const ProbeFunction probe = [&](const std::string& host, std::int64_t port) {
      const bool met = gate.arriveAndWait();
      if (!met) {
        const std::lock_guard lock(metMutex);
        allMet = false;
      }
      return met ? answer(host, port) : std::int64_t{0};
    };
    // Results must come back in link order, whatever order the probes finish in.
    EXPECT_EQ(probeLinks(links, probe), c.results);
    EXPECT_TRUE(allMet) << ::testing::PrintToString(c.results);
    // A peak equal to the node count shows that every probe of the set was running at the same
    // moment.
    EXPECT_EQ(gate.peak(), links.size());
  }
}

struct CapCase {
  std::size_t links;
  std::size_t cap;
};

TEST(ProbeLinks, NoMoreThanTheCapRunAtOnce) {
  // A cap of 0 behaves like 1, as wanted shows. {2, 0} may run only one probe at a time, and {1,
  // 32} can reach only 1.
  const std::vector<CapCase> cases = {{40, 32}, {5, 2}, {3, 1}, {1, 32}, {2, 0}};
  for (const CapCase& c : cases) {
    const std::vector<Node> links = numberedLinks(c.links);
    std::mutex mutex;
    std::size_t running = 0;
    std::size_t peak = 0;
    const std::size_t wanted = std::min(c.links, std::max<std::size_t>(c.cap, 1));
    std::condition_variable changed;
    const ProbeFunction probe = [&](const std::string& host, std::int64_t) {
      std::unique_lock lock(mutex);
      ++running;
      peak = std::max(peak, running);
      changed.notify_all();
      // Stay until the cap is reached (or a grace passes), so that a missing
      // cap would show as more probes at once.
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return peak >= wanted; });
      --running;
      return static_cast<std::int64_t>(host.size());
    };
    const std::vector<std::int64_t> results = probeLinks(links, probe, c.cap);
    ASSERT_EQ(results.size(), c.links);
    for (std::size_t i = 0; i < c.links; ++i)
      EXPECT_EQ(results[i], static_cast<std::int64_t>(links[i].IP.size()));
    // The peak must reach the cap and never pass it.
    EXPECT_EQ(peak, wanted) << c.links << " links, cap " << c.cap;
  }
}

// A probe still under way when the budget is spent reads 0, and nodes not yet
// started then are not probed at all.
TEST(ProbeLinks, TheBudgetEndsProbing) {
  const std::vector<Node> links = numberedLinks(3);
  std::mutex mutex;
  std::vector<std::string> probed;
  const ProbeFunction probe = [&](const std::string& host, std::int64_t) {
    {
      const std::lock_guard lock(mutex);
      probed.push_back(host);
    }
    if (host == "10.0.0.2") {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return std::int64_t{3};
    }
    return std::int64_t{5};
  };
  // One at a time: the first answers at once, the second outlasts the budget.
  EXPECT_EQ(probeLinks(links, probe, 1, 200 * base::kMillisecond),
            (std::vector<std::int64_t>{5, 0, 0}));
  EXPECT_EQ(probed, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

TEST(ChooseVpnLink, NoLinksIsAnError) {
  bool probed = false;
  // Even with the prompt on, an empty list fails before anything is shown or probed.
  const base::Result<Node> chosen = chooseVpnLink({}, true, [&](const std::string&, std::int64_t) {
    probed = true;
    return std::int64_t{1};
  });
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message, "get vpn link ip list is empty.");
  EXPECT_FALSE(probed);
}

// Puts a text behind standard input and points std::cout at a string for one
// scope.
class TerminalSwap {
 public:
  explicit TerminalSwap(const std::string& input)
      : in_(input), oldOut_(std::cout.rdbuf(out_.rdbuf())) {}
  // Puts the original buffer back, so std::cout does not keep writing into out_ after this object
  // is gone.
  ~TerminalSwap() { std::cout.rdbuf(oldOut_); }
  bool ready() const { return in_.ready(); }
  std::string output() const {
    const std::lock_guard lock(mutex_);
    return out_.str();
  }

 private:
  vexa::testing::StandardInputFromText in_;
  mutable std::mutex mutex_;
  std::ostringstream out_;
  std::streambuf* oldOut_;
};

// The output check compares bytes, so this text, its colour escapes and the missing newline after
// it must match exactly.
constexpr const char* kPrompt =
    "\033[0;32mPlease input a nubmer continue or enter 'q' to quit:\033[0m";

TEST(ChooseVpnLink, UserPickIsTakenWithoutProbing) {
  const std::vector<Node> links = numberedLinks(3);
  const TerminalSwap terminal("1\n");
  ASSERT_TRUE(terminal.ready());
  std::atomic<int> probes{0};
  const ProbeFunction probe = [&](const std::string&, std::int64_t) {
    ++probes;
    return std::int64_t{1};
  };
  const base::Result<Node> chosen = chooseVpnLink(links, true, probe);
  ASSERT_TRUE(chosen.has_value());
  // The user's "1" picks the second listed node, tunnel 101, and no probe runs at all.
  EXPECT_EQ(chosen->TunnelId, 101);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(terminal.output(), std::string("Super Computing link list:\n") +
                                   "[0]. Area (100)\n[1]. Area (101)\n[2]. Area (102)\n" + kPrompt);
}

// --- the prompt ---------------------------------------------------------------

const std::vector<Node> kThreeLinks =
    vpnLinkIpv4List({area("East", {node("10.0.0.1", 31), node("10.0.0.2", 32)}),
                     area("West", {node("10.0.0.3", 33)})});

// One round is the header, the list and the prompt; every re-ask prints the whole round again.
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
    // The dialogue takes its streams as arguments, so these cases need no terminal swap.
    const std::optional<Node> picked = selectVpnLinkDialogue(kThreeLinks, in, out);
    ASSERT_EQ(picked.has_value(), c.picked.has_value()) << ::testing::PrintToString(c.input);
    if (picked) {
      EXPECT_EQ(picked->TunnelId, kThreeLinks[*c.picked].TunnelId) << c.input;
    }
    EXPECT_EQ(out.str(), c.output) << ::testing::PrintToString(c.input);
  }
}

TEST(ParseDecimal, SignedDecimalIntegersOnly) {
  // An optional sign and leading zeros are accepted, and the exact int64 range is enforced.
  // Underscores, hex, decimals and non-ASCII digits are rejected.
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

TEST(SelectVpnLink, QuittingOrEndOfInputEndsTheLaunchUnreported) {
  // "7\n" is over range and then the input ends, which also counts as leaving the prompt.
  for (const std::string input : {"q\n", "Q\n", "", "7\n"}) {
    const std::vector<Node> links = kThreeLinks;
    const TerminalSwap terminal(input);
    ASSERT_TRUE(terminal.ready());
    const base::Result<Node> chosen = chooseVpnLink(
        links, true, [](const std::string&, std::int64_t) { return std::int64_t{1}; });
    ASSERT_FALSE(chosen.has_value()) << ::testing::PrintToString(input);
    EXPECT_TRUE(isQuitAtPrompt(chosen.error())) << chosen.error().message;
  }
  // Other failures of chooseVpnLink must not count as leaving the prompt.
  EXPECT_FALSE(isQuitAtPrompt(base::Error{"get vpn link ip list is empty."}));
}

// Leaving is told by the kind of the failure, which survives added context,
// not by its text.
TEST(SelectVpnLink, LeavingThePromptIsAKindOfItsOwn) {
  EXPECT_TRUE(isQuitAtPrompt(base::Error::wrap("route", quitAtPrompt())));
  // An error carrying the same text but built plainly is not of the quit kind.
  EXPECT_FALSE(isQuitAtPrompt(base::Error{quitAtPrompt().message}));
}

TEST(SelectVpnLink, ReturnsThePickedNode) {
  const TerminalSwap terminal("2\n");
  ASSERT_TRUE(terminal.ready());
  // selectVpnLink reads the process's standard input and writes to std::cout, which the swap has
  // redirected.
  const std::optional<Node> picked = selectVpnLink(kThreeLinks);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->TunnelId, 33);
  EXPECT_EQ(terminal.output(), kRound);
}

// Piped input after the answers belongs to the program started next.
TEST(SelectVpnLink, TakesOnlyTheLinesItAnswersWith) {
  struct Case {
    std::string input;
    std::int64_t tunnel;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"0\npwd\nbye\n", 31, "pwd\nbye\n"},
      {"x\n7\n1\nget a b\n", 32, "get a b\n"},
      {"2\n", 33, ""},
      {"2", 33, ""},
      {"1\r\n\n\nrest", 32, "\n\nrest"},
  };
  for (const Case& c : cases) {
    const TerminalSwap terminal(c.input);
    ASSERT_TRUE(terminal.ready());
    const std::optional<Node> picked = selectVpnLink(kThreeLinks);
    ASSERT_TRUE(picked.has_value()) << ::testing::PrintToString(c.input);
    EXPECT_EQ(picked->TunnelId, c.tunnel) << ::testing::PrintToString(c.input);
    EXPECT_EQ(vexa::testing::StandardInputFromText::rest(), c.left)
        << ::testing::PrintToString(c.input);
  }
}

}  // namespace
}  // namespace vexa::access
