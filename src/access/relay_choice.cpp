#include "access/relay_choice.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "access/tcp_probe.h"
#include "base/build_config.h"
#include "base/text.h"

namespace vexa::access {
namespace {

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
                                 const ProbeFunction& probe, const Terminal& terminal) {
  if (links.empty()) {
    return base::fail("get vpn link ip list is empty.", base::Error::Kind::NothingOffered);
  }
  if (!choose) return links[fastestLink(probeLinks(links, probe))];
  // The list shows no probe results and the pick does not depend on them, so
  // the user is not kept waiting for probes, nor are the nodes probed at all.
  std::optional<Node> picked = selectVpnLink(links, terminal);
  if (!picked) return std::unexpected(quitAtPrompt());
  return *std::move(picked);
}

base::Error quitAtPrompt() {
  return base::Error{"relay prompt left by the user", base::Error::Kind::LeftByUser};
}

bool isQuitAtPrompt(const base::Error& error) {
  return error.kind == base::Error::Kind::LeftByUser;
}

}  // namespace vexa::access
