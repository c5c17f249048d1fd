#include "access/ip_literal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace vexa::access {

namespace {

constexpr IP kIPv4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

}  // namespace

std::optional<IPLiteral> readIPLiteral(std::string_view text, LiteralText rule) {
  if (rule == LiteralText::Whole && text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string literal(text);
  IPLiteral read{kIPv4MappedPrefix, true};
  if (::inet_pton(AF_INET, literal.c_str(), &read.address[12]) == 1) return read;
  read.dotted = false;
  if (::inet_pton(AF_INET6, literal.c_str(), read.address.data()) == 1) return read;
  return std::nullopt;
}

std::optional<IP> parseIP(std::string_view text) {
  const std::optional<IPLiteral> literal = readIPLiteral(text);
  if (!literal) return std::nullopt;
  return literal->address;
}

bool isIPv4(const IP& address) {
  return std::equal(address.begin(), address.begin() + 12, kIPv4MappedPrefix.begin());
}

}  // namespace vexa::access
