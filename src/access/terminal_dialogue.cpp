/*
 * Shows the relay node list, asks for a choice and returns the chosen node, for the launch's
 * terminal. selectVpnLinkDialogue loops: it prints the list and prompt, takes one line from a
 * LineSource, keeps its first word, and checks it with parseDecimal against the list size. A
 * LineSource can be an istream (through getline) or a file descriptor (through
 * readLineFromDescriptor). standardTerminal pairs std::cout with descriptor reads of standard
 * input.
 */
#include "access/terminal_dialogue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <istream>
#include <limits>
#include <ostream>
#include <string>

#include "base/text.h"

namespace vexa::access {
namespace {

// The escape sequences colour the prompt green and then reset the colour; kOverRange uses bold
// red.
constexpr std::string_view kPrompt =
    "\033[0;32mPlease input a nubmer continue or enter 'q' to quit:\033[0m";
constexpr std::string_view kOverRange = "\033[1;31myour select number is over range!\033[0m\n";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// The first blank-delimited word of `line`; empty when the line has none.
std::string firstWord(std::string_view line) {
  // On a line of only blanks, begin equals end, so the word is empty.
  const auto begin = std::find_if_not(line.begin(), line.end(), isBlank);
  const auto end = std::find_if(begin, line.end(), isBlank);
  return std::string(begin, end);
}

}  // namespace

Terminal standardTerminal() {
  // Each call of the lambda reads one fresh line straight from descriptor 0, bypassing std::cin's
  // buffer.
  return {&std::cout, [] { return readLineFromDescriptor(STDIN_FILENO); }};
}

void showUnknownCenterHelp(std::ostream& out, const std::vector<cluster>& list) {
  out << "please input supercomputing center name:\n" << showCenterList(list) << '\n' << std::flush;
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
    // An empty first line leaves `answer` empty, so parseDecimal fails and the list is shown
    // again; " 12 x" yields "12".
    if (std::string word = firstWord(*line); !word.empty()) answer = std::move(word);
    if (answer == "q" || answer == "Q") return std::nullopt;
    const base::Result<std::int64_t> number = parseDecimal(answer);
    if (!number) {
      out << "\033[1;31mselect link error: " << number.error().message << " \033[0m\n";
      continue;
    }
    // A negative number fails the first test before the unsigned cast, so -1 never wraps to a huge
    // index.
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
    // A read interrupted by a signal is retried instead of ending the line.
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input as its end does; the dialogue stops either way.
    if (n <= 0) break;
    gotAny = true;
    if (c == '\n') return line;
    line += c;
  }
  // gotAny separates a bare "\n", which returns "", from end of input, which returns nothing.
  if (!gotAny) return std::nullopt;
  return line;
}

std::optional<Node> selectVpnLink(const std::vector<Node>& nodes) {
  return selectVpnLink(nodes, standardTerminal());
}

std::optional<Node> selectVpnLink(const std::vector<Node>& nodes, const Terminal& terminal) {
  return selectVpnLinkDialogue(nodes, terminal.in, *terminal.out);
}

base::Result<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  // After the sign is removed, "-" or "+" alone leaves no digits and fails the allDigits test.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!allDigits) return base::fail(base::quote(text) + " is not a whole number");
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The limit is 2^63-1 when positive and 2^63 when negative, so "-9223372036854775808" passes and
  // "9223372036854775808" is refused.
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
