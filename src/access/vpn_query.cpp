#include "access/vpn_query.h"

#include <string_view>
#include <utility>
#include <vector>

#include "access/http_client.h"
#include "access/record_decode.h"
#include "access/relay_choice.h"
#include "access/tunnel_check.h"
#include "base/build_config.h"
#include "base/hex.h"
#include "base/text.h"

namespace vexa::access {

namespace {

// "os;arch", e.g. linux;amd64.
std::string getOSVersion() {
  return base::OperatingSystemText;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Every byte but the unreserved ones as %XX, so that a value can neither end
// its path segment or query value nor start another.
std::string percentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += base::upperHexDigit(c >> 4);
      out += base::upperHexDigit(c);
    }
  }
  return out;
}

// The error texts of one request kind; the two kinds differ only in these.
struct ErrorTexts {
  std::string_view buildFailed;  // followed by the cause
  std::string_view sendFailed;   // followed by the cause
  std::string_view readFailed;   // followed by the cause
  std::string_view status;       // followed by the status, ", body: " and the body
  std::string_view syntax;       // followed by the offset and `end`
  std::string_view shape;        // followed by the quoted body and `end`
  std::string_view end;
  // The answer may hold the one-time token, which no error text may show.
  bool hidesToken = false;
};

constexpr ErrorTexts kRoutesTexts{
    "GetRoutes create new 'Request' failed: ",
    "GetRoutes response failed: ",
    "GetRoutes Read response body failed: ",
    "GetRoutes response status ",
    "GetRoutes Syntax error at byte offset ",
    "GetRoutes response: ",
    "",
};

constexpr ErrorTexts kTunnelTexts{
    "getVpnInfo create new 'request' failed: ",
    "getVpnInfo response failed: ",
    "getVpnInfo read response body failed: ",
    "getVpnInfo response status ",
    "getVpnInfo Syntax error at byte offset ",
    "getVpnInfo response: ",
    "\n",
    true,
};

template <class T>
base::Result<T> fetchRecord(const ErrorTexts& texts, const std::string& userAgent,
                            const std::string& url, Decoded<T> (*decode)(std::string_view)) {
  using Kind = base::Error::Kind;
  HttpResult answer = httpGet(url, userAgent);
  if (!answer) {
    const HttpFailure& failure = answer.error();
    switch (failure.stage) {
      case HttpFailure::Stage::Build:
        return base::fail(std::string(texts.buildFailed) + failure.cause);
      case HttpFailure::Stage::Send:
        return base::fail(std::string(texts.sendFailed) + failure.cause, Kind::Unreachable);
      case HttpFailure::Stage::Read:
        return base::fail(std::string(texts.readFailed) + failure.cause, Kind::Unreachable);
    }
  }
  const HttpResponse& response = *answer;
  auto quotable = [&texts, &response] {
    return texts.hidesToken ? withTokenHidden(response.body) : response.body;
  };
  if (response.status != 200) {
    // A 4xx is about the request (the account, the center); anything else
    // is the service's own trouble.
    const bool declined = response.status >= 400 && response.status < 500;
    return base::fail(
        std::string(texts.status) + response.statusText + ", body: " + base::clipped(quotable()),
        declined ? Kind::Refused : Kind::BadAnswer);
  }
  Decoded<T> record = decode(response.body);
  if (record) return std::move(*record);
  if (record.error().kind == RecordDecodeError::Kind::Syntax) {
    return base::fail(
        std::string(texts.syntax) + std::to_string(record.error().offset) + std::string(texts.end),
        Kind::BadAnswer);
  }
  // A body of null carries no record; callers use whatever comes back without
  // an error, so it is reported like any other answer of the wrong shape.
  return base::fail(
      std::string(texts.shape) + base::quote(base::clipped(quotable())) + std::string(texts.end),
      Kind::BadAnswer);
}

}  // namespace

queryVPN newQueryVPN(std::string url, std::string center, std::string operate, std::string user,
                     bool ipv6, bool isSelect) {
  queryVPN query;
  query.baseURL = std::move(url);
  query.center = std::move(center);
  query.operate = std::move(operate);
  query.account = std::move(user);
  query.progVersion = VersionUserAgentString();
  query.isIPv6 = ipv6;
  query.isChoices = isSelect;
  return query;
}

std::string VersionUserAgentString() {
  return std::string("DORUZUZUV ") + base::Version;
}

std::string GeneralUserAgent(const std::string& progVersion, const std::string& sshAccount) {
  return progVersion + " on " + getOSVersion() + "/" + sshAccount;
}

std::string routeQueryURL(const queryVPN& query) {
  return query.baseURL + "/request_areas/" + percentEncode(query.center) + "/" +
         percentEncode(query.operate) + "/0/1/?cluster_account=" + percentEncode(query.account);
}

std::string tunnelQueryURL(const std::string& baseURL, std::int64_t tunnelId) {
  return baseURL + "/tunnel/" + std::to_string(tunnelId);
}

base::Result<RoutesClient> GetRoutes(const std::string& userAgent, const std::string& url) {
  return fetchRecord<RoutesClient>(kRoutesTexts, userAgent, url, decodeRoutesClient);
}

base::Result<VPN> getVpnInfo(const std::string& userAgent, const std::string& url) {
  base::Result<VPN> vpn = fetchRecord<VPN>(kTunnelTexts, userAgent, url, decodeVPN);
  if (!vpn) return vpn;
  // Nothing of an answer that fails here may reach a ticket or a tool.
  if (base::Status usable = checkTunnel(*vpn); !usable) {
    base::Error unusable = base::Error::wrap("getVpnInfo unusable tunnel", usable.error());
    unusable.kind = base::Error::Kind::BadAnswer;
    return std::unexpected(std::move(unusable));
  }
  return vpn;
}

base::Result<VPN> queryVPN::GetVpnInfo() const {
  const std::string routeURL = routeQueryURL(*this);
  const std::string userAgent = GeneralUserAgent(progVersion, account);
  const base::Result<RoutesClient> routes = GetRoutes(userAgent, routeURL);
  if (!routes) return std::unexpected(routes.error());
  const std::vector<Node> links = vpnLinkIpList(isIPv6, routes->Routes);
  if (!links.empty() && whileChoosing) whileChoosing();
  const base::Result<Node> chosen = chooseVpnLink(links, isChoices, probe, terminal);
  if (!chosen) return std::unexpected(chosen.error());
  if (beforeTunnelQuery) {
    if (base::Status goOn = beforeTunnelQuery(); !goOn) return std::unexpected(goOn.error());
  }
  return getVpnInfo(userAgent, tunnelQueryURL(baseURL, chosen->TunnelId));
}

}  // namespace vexa::access
