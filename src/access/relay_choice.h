#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/ip_literal.h"
#include "access/records.h"
#include "access/terminal_dialogue.h"
#include "access/vpn_query.h"
#include "base/result.h"
#include "base/timing.h"

// Which relay node a query goes through: the link list of the wanted address
// family, the probe of every node, the fastest one or the user's pick.
namespace vexa::access {

// The nodes whose IP is an IPv4 literal (IPv4-mapped IPv6 included), area by
// area, each named after its area. Duplicates are kept.
std::vector<Node> vpnLinkIpv4List(const std::vector<NodesArea>& routes);
// Every other node (IPv6 literals, host names, empty texts), likewise.
std::vector<Node> vpnLinkIpv6List(const std::vector<NodesArea>& routes);
// The IPv6 list when `ipv6` is set, else the IPv4 list.
std::vector<Node> vpnLinkIpList(bool ipv6, const std::vector<NodesArea>& routes);

// The index of the node to use for these probe results, in list order: the
// smallest non-zero result, the earlier node on a tie, 0 when all are 0.
std::size_t fastestLink(const std::vector<std::int64_t>& results);

// How many probes run at the same time at most. Each holds a thread and a
// socket for up to a few seconds, so a huge list is worked through in waves.
inline constexpr std::size_t kMaxConcurrentProbes = 32;

// How long probing may take in all (the build's setting): a long list of
// silent nodes would otherwise hold the launch for minutes.
base::Duration probeBudget();

// Every link's probe result (through `probe`, tcpingCheck when empty), in
// list order. The probes overlap, at most `maxConcurrent` at a time, so the
// whole list costs about as long as its slowest probe. A probe that has not
// ended within `budget` of the start, or never started, reads 0, as a node
// that did not answer.
std::vector<std::int64_t> probeLinks(const std::vector<Node>& links, const ProbeFunction& probe,
                                     std::size_t maxConcurrent = kMaxConcurrentProbes,
                                     base::Duration budget = probeBudget());

// Probes every link and takes the fastest; with `choose` the user's pick at
// the prompt decides instead, and nothing is probed. Fails with "get vpn link ip list is empty."
// when there are no links, and with the quit failure (isQuitAtPrompt) when the user leaves the
// prompt.
base::Result<Node> chooseVpnLink(const std::vector<Node>& links, bool choose,
                                 const ProbeFunction& probe,
                                 const Terminal& terminal = standardTerminal());

// The failure of a dialogue the user ended with q or Q (or by closing the
// input): the launch ends with status 1 and nothing more is written.
base::Error quitAtPrompt();
bool isQuitAtPrompt(const base::Error& error);

}  // namespace vexa::access
