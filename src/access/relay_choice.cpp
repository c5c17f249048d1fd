#include "access/relay_choice.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <istream>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "access/tcp_probe.h"
#include "base/build_config.h"
#include "base/text.h"

namespace vexa::access {
namespace {

constexpr IP kIPv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

constexpr std::string_view kPrompt =
    "\033[0;32mPlease input a nubmer continue or enter 'q' to quit:\033[0m";
constexpr std::string_view kOverRange = "\033[1;31myour select number is over range!\033[0m\n";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// The first blank-delimited word of `line`; empty when the line has none.
std::string firstWord(std::string_view line) {
  const auto begin = std::find_if_not(line.begin(), line.end(), isBlank);
  const auto end = std::find_if(begin, line.end(), isBlank);
  return std::string(begin, end);
}

template <class Keep>
std::vector<Node> linksWhere(const std::vector<NodesArea>& routes, Keep keep) {
  std::vector<Node> links;
  for (const NodesArea& area : routes) {
    for (const Node& node : area.Nodes) {
      if (!keep(node)) continue;
      links.push_back(node);
      links.back().Name = area.Name;
    }
  }
  return links;
}

bool hasIPv4Address(const Node& node) {
  const std::optional<IP> address = parseIP(node.IP);
  return address && isIPv4(*address);
}

}  // namespace

std::optional<IP> parseIP(std::string_view text) {
  const std::string literal(text);
  IP address = kIPv4MappedPrefix;
  if (::inet_pton(AF_INET, literal.c_str(), &address[12]) == 1) return address;
  if (::inet_pton(AF_INET6, literal.c_str(), address.data()) == 1) return address;
  return std::nullopt;
}

bool isIPv4(const IP& address) {
  return std::equal(address.begin(), address.begin() + 12, kIPv4MappedPrefix.begin());
}

std::vector<Node> vpnLinkIpv4List(const std::vector<NodesArea>& routes) {
  return linksWhere(routes, hasIPv4Address);
}

std::vector<Node> vpnLinkIpv6List(const std::vector<NodesArea>& routes) {
  return linksWhere(routes, [](const Node& node) { return !hasIPv4Address(node); });
}

std::vector<Node> vpnLinkIpList(bool ipv6, const std::vector<NodesArea>& routes) {
  return ipv6 ? vpnLinkIpv6List(routes) : vpnLinkIpv4List(routes);
}

std::size_t fastestLink(const std::vector<std::int64_t>& results) {
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (results[i] != 0 && (results[chosen] == 0 || results[i] < results[chosen])) chosen = i;
  }
  return chosen;
}

base::Duration probeBudget() {
  return static_cast<base::Duration>(base::ProbeBudgetMilliseconds) * base::kMillisecond;
}

std::vector<std::int64_t> probeLinks(const std::vector<Node>& links, const ProbeFunction& probe,
                                     std::size_t maxConcurrent, base::Duration budget) {
  std::vector<std::int64_t> results(links.size(), 0);
  const base::Duration deadline = base::monotonicNow() + std::max<base::Duration>(budget, 0);
  std::atomic<std::size_t> next{0};
  // Each worker takes the next unprobed link until none is left or the budget
  // is spent; every slot of `results` is written by exactly one worker and
  // read after the joins.
  const auto work = [&] {
    for (std::size_t i = next++; i < links.size(); i = next++) {
      if (base::monotonicNow() >= deadline) return;
      const Node& link = links[i];
      const std::int64_t result =
          probe ? probe(link.IP, link.Port) : tcpingCheck(link.IP, link.Port, deadline);
      if (base::monotonicNow() < deadline) results[i] = result;
    }
  };
  const std::size_t workers = std::min(links.size(), std::max<std::size_t>(maxConcurrent, 1));
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads only means less overlap; the rest still gets probed
    }
  }
  work();
  for (std::thread& helper : helpers)
    helper.join();
  return results;
}

base::Result<Node> chooseVpnLink(const std::vector<Node>& links, bool choose,
                                 const ProbeFunction& probe) {
  if (links.empty()) return base::fail("get vpn link ip list is empty.");
  if (!choose) return links[fastestLink(probeLinks(links, probe))];
  // The list shows no probe results and the pick does not depend on them, so
  // the user is not kept waiting for probes, nor are the nodes probed at all.
  std::optional<Node> picked = selectVpnLink(links);
  if (!picked) return std::unexpected(quitAtPrompt());
  return *std::move(picked);
}

base::Error quitAtPrompt() {
  return base::Error{"relay prompt left by the user"};
}

bool isQuitAtPrompt(const base::Error& error) {
  return error.message == quitAtPrompt().message;
}

void showVpnLinkList(const std::vector<Node>& nodes, std::ostream& out) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    out << "[" << i << "]. " << base::visibleText(nodes[i].Name) << " (" << nodes[i].TunnelId
        << ")\n";
  }
}

void showVpnLinkList(const std::vector<Node>& nodes) {
  showVpnLinkList(nodes, std::cout);
}

std::optional<Node> selectVpnLinkDialogue(const std::vector<Node>& nodes, const LineSource& in,
                                          std::ostream& out) {
  // An empty line keeps the previous answer, so a closed input would show the
  // list for ever; it ends the dialogue instead.
  std::string answer;
  for (;;) {
    out << "Super Computing link list:\n";
    showVpnLinkList(nodes, out);
    out << kPrompt << std::flush;
    const std::optional<std::string> line = in();
    if (!line) {
      out << "\n" << std::flush;  // the prompt line stays unfinished otherwise
      return std::nullopt;
    }
    if (std::string word = firstWord(*line); !word.empty()) answer = std::move(word);
    if (answer == "q" || answer == "Q") return std::nullopt;
    const base::Result<std::int64_t> number = parseDecimal(answer);
    if (!number) {
      out << "\033[1;31mselect link error: " << number.error().message << " \033[0m\n";
      continue;
    }
    if (*number >= 0 && static_cast<std::uint64_t>(*number) < nodes.size()) {
      return nodes[static_cast<std::size_t>(*number)];
    }
    out << kOverRange;
  }
}

std::optional<Node> selectVpnLinkDialogue(const std::vector<Node>& nodes, std::istream& in,
                                          std::ostream& out) {
  return selectVpnLinkDialogue(
      nodes,
      [&in]() -> std::optional<std::string> {
        std::string line;
        if (!std::getline(in, line)) return std::nullopt;
        return line;
      },
      out);
}

std::optional<std::string> readLineFromDescriptor(int fd) {
  std::string line;
  bool gotAny = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input as its end does; the dialogue stops either way.
    if (n <= 0) break;
    gotAny = true;
    if (c == '\n') return line;
    line += c;
  }
  if (!gotAny) return std::nullopt;
  return line;
}

std::optional<Node> selectVpnLink(const std::vector<Node>& nodes) {
  return selectVpnLinkDialogue(
      nodes, [] { return readLineFromDescriptor(STDIN_FILENO); }, std::cout);
}

base::Result<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!allDigits) return base::fail(base::quote(text) + " is not a whole number");
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (error == std::errc::result_out_of_range || end != digits.data() + digits.size() ||
      magnitude > limit) {
    return base::fail(base::quote(text) + " is too large a number");
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // -2^63 has no positive counterpart, so negate in unsigned arithmetic.
  return static_cast<std::int64_t>(0 - magnitude);
}

}  // namespace vexa::access
