/*
 * Resolves a host with the C library's getaddrinfo for stream sockets of either family, keeping
 * the IPv4 and IPv6 answers in resolver order.
 */
#include <netdb.h>

#include <memory>

#include "access/name_lookup.h"

namespace vexa::access {

base::Result<std::vector<HostAddress>> lookUpHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Owned before the status check, so whatever getaddrinfo returned is freed on every path.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  if (status != 0) return base::fail(::gai_strerror(status));
  std::vector<HostAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next)
    keepInternetAddress(addresses, entry->ai_addr, entry->ai_addrlen);
  return addresses;
}

}  // namespace vexa::access
