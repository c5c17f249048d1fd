#include "bridge/failure_words.h"

#include <vector>

#include "base/text.h"

namespace vexa::bridge {
namespace {

using Kind = base::Error::Kind;

// A name from outside, quoted, and inert on a terminal.
std::string named(const std::string& text) {
  return "'" + base::visibleText(text) + "'";
}

std::string unknownCenter(const LaunchContext& context, const access::Catalog& catalog) {
  std::string line = "unknown center " + named(context.center);
  const std::vector<std::string> nearest =
      access::nearestCenterNames(context.center, catalog.clusters);
  if (!nearest.empty()) line += "; the nearest names: " + base::join(nearest, ", ");
  return line;
}

std::string accessService(const base::Error& error, const LaunchContext& context) {
  const std::string forWhom = "account " + named(context.account) + " at " + named(context.center);
  switch (error.kind) {
    case Kind::Unreachable:
      return "cannot reach the access service; check the network connection, https_proxy and "
             "no_proxy, and the system's trusted certificates";
    case Kind::Refused:
      return "the access service refused " + forWhom +
             "; check the account name (ssh's user, or User in ~/.ssh/config)";
    case Kind::BadAnswer:
      return "the access service answered with an error; try again later";
    case Kind::NothingOffered:
      return "the access service offered no relay for " + forWhom +
             (context.ipv6 ? " with an IPv6 address; try without -6" : "");
    case Kind::LeftByUser:
      return "no tunnel: the relay prompt was left";
    case Kind::Failure:
      break;
  }
  return "the access service could not be asked";
}

std::string ticket(const base::Error& error) {
  switch (error.kind) {
    case Kind::Refused:
      return "the ticket service refused the tunnel's ticket; check that this vexa_cloud is the "
             "build for your site (its ticket key)";
    case Kind::Unreachable:
      return "cannot reach the ticket service; check the network connection (it is reached "
             "directly, never through https_proxy)";
    default:
      return "the tunnel's ticket could not be sent";
  }
}

}  // namespace

std::string failureInWords(const launch::LaunchFailure& failure, const LaunchContext& context,
                           const access::Catalog& catalog) {
  switch (failure.step) {
    case launch::LaunchFailure::Step::Center:
      return unknownCenter(context, catalog);
    case launch::LaunchFailure::Step::Route:
      return accessService(failure.error, context);
    case launch::LaunchFailure::Step::Ticket:
      return ticket(failure.error);
    case launch::LaunchFailure::Step::Refusal:
    case launch::LaunchFailure::Step::NotWanted:
      break;
  }
  // Already the launcher's own words.
  return failure.error.message;
}

std::string unansweredTunnelInWords(const base::Error& error) {
  return "no relay answered: " + error.message + "; try again later";
}

}  // namespace vexa::bridge
