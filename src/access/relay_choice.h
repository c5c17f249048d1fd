#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "access/records.h"
#include "access/vpn_query.h"
#include "base/result.h"

// Which relay node a query goes through: the link list of the wanted address
// family, the probe of every node, the fastest one or the user's pick.
namespace vexa::access {

// An IP address in 16-byte form; IPv4 addresses are held IPv4-mapped.
using IP = std::array<std::uint8_t, 16>;

// An IPv4 (dotted) or IPv6 literal; nothing for any other text.
std::optional<IP> parseIP(std::string_view text);

// Whether the address is IPv4, that is, lies in ::ffff:0:0/96.
bool isIPv4(const IP& address);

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

// Probes every link in order (through `probe`, tcpingCheck when empty) and
// takes the fastest; with `choose` the user's pick at the prompt replaces it.
// Fails with "get vpn link ip list is empty." when there are no links.
base::Result<Node> chooseVpnLink(const std::vector<Node>& links, bool choose,
                                 const ProbeFunction& probe);

// "[i]. area name (tunnel id)" per node, counting from 0.
void showVpnLinkList(const std::vector<Node>& nodes, std::ostream& out);
void showVpnLinkList(const std::vector<Node>& nodes);

// The numbered list and its prompt until a valid index is typed: the node
// picked, or nothing when the user quits with q or Q or the input ends.
std::optional<Node> selectVpnLinkDialogue(const std::vector<Node>& nodes, std::istream& in,
                                          std::ostream& out);

// The dialogue on the terminal; quitting ends the process with status 1.
Node selectVpnLink(const std::vector<Node>& nodes);

// A whole decimal number with an optional sign, as typed at the prompt.
base::Result<std::int64_t> parseDecimal(std::string_view text);

}  // namespace vexa::access
