#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// IP literals as the relay choice, the probe, the tunnel check and the HTTP
// client's warm-up read them: one reader, so that they agree on what is an
// address and what is a name.
namespace vexa::access {

// An IP address in 16-byte form; IPv4 addresses are held IPv4-mapped.
using IP = std::array<std::uint8_t, 16>;

// How much of a text has to be the literal.
enum class LiteralText {
  // Up to the first NUL, as a tool or a resolver handed the text reads it.
  UpToNul,
  // Every byte: a NUL inside makes it no literal. For a text that also goes
  // whole where the tools do not see it (the knop ticket).
  Whole,
};

struct IPLiteral {
  IP address;
  bool dotted = false;  // written as an IPv4 dotted quad, not in IPv6 form
};

// An IPv4 dotted quad or an IPv6 literal (no zone); nothing for any other
// text, short IPv4 forms such as "127.1" included.
std::optional<IPLiteral> readIPLiteral(std::string_view text,
                                       LiteralText rule = LiteralText::UpToNul);

// The address of an IPv4 (dotted) or IPv6 literal; nothing for any other text.
std::optional<IP> parseIP(std::string_view text);

// Whether the address is IPv4, that is, lies in ::ffff:0:0/96.
bool isIPv4(const IP& address);

}  // namespace vexa::access
