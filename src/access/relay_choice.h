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

#include "access/records.h"
#include "access/vpn_query.h"
#include "base/result.h"
#include "base/timing.h"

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
                                 const ProbeFunction& probe);

// The failure of a dialogue the user ended with q or Q (or by closing the
// input): the launch ends with status 1 and nothing more is written.
base::Error quitAtPrompt();
bool isQuitAtPrompt(const base::Error& error);

// "[i]. area name (tunnel id)" per node, counting from 0.
void showVpnLinkList(const std::vector<Node>& nodes, std::ostream& out);
void showVpnLinkList(const std::vector<Node>& nodes);

// The next line of input without its newline, or nothing at the end of input.
using LineSource = std::function<std::optional<std::string>()>;

// The numbered list and its prompt until a valid index is typed: the node
// picked, or nothing when the user quits with q or Q or the input ends.
std::optional<Node> selectVpnLinkDialogue(const std::vector<Node>& nodes, const LineSource& in,
                                          std::ostream& out);
std::optional<Node> selectVpnLinkDialogue(const std::vector<Node>& nodes, std::istream& in,
                                          std::ostream& out);

// One line read from `fd` a byte at a time, so that nothing after its newline
// is taken from a pipe or file: what follows is left for the program started
// next. A last line without newline counts; nothing at the end of input.
std::optional<std::string> readLineFromDescriptor(int fd);

// The dialogue on standard input and output.
std::optional<Node> selectVpnLink(const std::vector<Node>& nodes);

// A whole decimal number with an optional sign, as typed at the prompt.
base::Result<std::int64_t> parseDecimal(std::string_view text);

}  // namespace vexa::access
