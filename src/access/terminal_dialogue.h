#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/catalog.h"
#include "access/records.h"
#include "base/result.h"

// What the launch says to the user and asks of them on the terminal: the
// center table after a name that is not in it, and the relay dialogue.
namespace vexa::access {

// The next line of input without its newline, or nothing at the end of input.
using LineSource = std::function<std::optional<std::string>()>;

// Where the dialogue is written and its answers read.
struct Terminal {
  std::ostream* out = nullptr;
  LineSource in;
};

// Standard output, and standard input a line at a time.
Terminal standardTerminal();

// "please input supercomputing center name:", then the center table.
void showUnknownCenterHelp(std::ostream& out, const std::vector<cluster>& list);

// "[i]. area name (tunnel id)" per node, counting from 0.
void showVpnLinkList(const std::vector<Node>& nodes, std::ostream& out);
void showVpnLinkList(const std::vector<Node>& nodes);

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

// The dialogue on standard input and output, or on `terminal`.
std::optional<Node> selectVpnLink(const std::vector<Node>& nodes);
std::optional<Node> selectVpnLink(const std::vector<Node>& nodes, const Terminal& terminal);

// A whole decimal number with an optional sign, as typed at the prompt.
base::Result<std::int64_t> parseDecimal(std::string_view text);

}  // namespace vexa::access
