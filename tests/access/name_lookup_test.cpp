/*
 * Checks host-name resolution against sources that need no network: the hosts file, address
 * literals, and a name that the resolver must refuse. The texts helper turns each returned address
 * into its printed form so whole results can be compared. The limited lookup,
 * lookUpHostAddressesUntil, is also run against a name service that never answers, to show it
 * returns its timeout error at the deadline. That run happens through withSilentNameService and is
 * skipped where that helper reports it cannot run.
 */
#include "access/name_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/timing.h"
#include "support/silent_name_service.h"

namespace vexa::access {
namespace {

std::vector<std::string> texts(const std::vector<HostAddress>& addresses) {
  std::vector<std::string> out;
  for (const HostAddress& a : addresses) {
    // The buffer is sized for the longer IPv6 form, so either family fits.
    char text[INET6_ADDRSTRLEN] = {};
    if (a.address.ss_family == AF_INET) {
      sockaddr_in v4{};
      // The bytes are copied into a typed structure rather than read through a cast of the
      // storage.
      std::memcpy(&v4, &a.address, sizeof v4);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else {
      sockaddr_in6 v6{};
      std::memcpy(&v6, &a.address, sizeof v6);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    out.emplace_back(text);
  }
  return out;
}

// Every build resolves the names of the hosts file, the one source a test may
// rely on without leaving the machine.
TEST(LookUpHostAddresses, FindsLocalhostInTheHostsFile) {
  const auto addresses = lookUpHostAddresses("localhost");
  ASSERT_TRUE(addresses.has_value()) << addresses.error().message;
  const auto found = texts(*addresses);
  EXPECT_NE(std::find(found.begin(), found.end(), "127.0.0.1"), found.end())
      << "got " << found.size() << " addresses";
  for (const HostAddress& a : *addresses) {
    EXPECT_TRUE(a.address.ss_family == AF_INET || a.address.ss_family == AF_INET6);
    // The stored length must match the structure of the address's own family, or a connect on that
    // address would be given the wrong size.
    EXPECT_EQ(a.length,
              a.address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  }
}

TEST(LookUpHostAddresses, LiteralStandsForItself) {
  const auto v4 = lookUpHostAddresses("127.0.0.2");
  ASSERT_TRUE(v4.has_value()) << v4.error().message;
  EXPECT_EQ(texts(*v4), std::vector<std::string>{"127.0.0.2"});
  const auto v6 = lookUpHostAddresses("::1");
  ASSERT_TRUE(v6.has_value()) << v6.error().message;
  EXPECT_EQ(texts(*v6), std::vector<std::string>{"::1"});
}

// The empty label makes either resolver refuse the name before any query.
TEST(LookUpHostAddresses, RefusedNameGivesTheResolversReason) {
  const auto addresses = lookUpHostAddresses("vexa-lookup..invalid");
  ASSERT_FALSE(addresses.has_value());
  EXPECT_FALSE(addresses.error().message.empty());
}

// The resolver gets no answer at all; the caller still goes on at its
// deadline, in every build.
TEST(LookUpHostAddresses, ALimitedLookupEndsAtItsDeadlineWithoutAnAnswer) {
  const testing::SilentRun run = testing::withSilentNameService([] {
    const auto addresses = lookUpHostAddressesUntil(
        "vexa-silent.test", base::monotonicNow() + 300 * base::kMillisecond);
    // Only the text crosses back out of the run, so the lambda returns either a marker or the
    // error message.
    return addresses ? std::string("addresses") : addresses.error().message;
  });
  if (run.skipped) GTEST_SKIP() << "no namespaces here: " << run.text;
  // An exit status that is not a normal exit means the lookup was still blocked past its deadline
  // and had to be stopped from outside.
  ASSERT_TRUE(WIFEXITED(run.status)) << "the lookup was still waiting when its child was ended";
  EXPECT_EQ(run.text, "lookup vexa-silent.test: i/o timeout");
}

TEST(LookUpHostAddresses, ALimitedLookupHandsOnTheAnswerAndTheReason) {
  const auto found =
      lookUpHostAddressesUntil("localhost", base::monotonicNow() + 30'000 * base::kMillisecond);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  const auto shown = texts(*found);
  EXPECT_NE(std::find(shown.begin(), shown.end(), "127.0.0.1"), shown.end());
  const auto refused =
      lookUpHostAddressesUntil("vexa-lookup..invalid", std::numeric_limits<base::Duration>::max());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("lookup vexa-lookup..invalid: "))
      << refused.error().message;
}

}  // namespace
}  // namespace vexa::access
