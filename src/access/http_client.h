#pragma once

#include <cstddef>
#include <expected>
#include <string>

// The HTTPS client of both endpoints (libcurl underneath).
namespace vexa::access {

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found": code, blank, reason phrase
  std::string body;
};

// Where a request failed, so that callers can pick their own error text.
struct HttpFailure {
  enum class Stage {
    Build,  // the URL is unusable or a header value would break the request
    Send,   // name, connection, TLS, proxy or redirect failure before the answer
    Read,   // the answer's header arrived, its body could not be read whole
  } stage = Stage::Send;
  std::string cause;  // the client's own error text
};

using HttpResult = std::expected<HttpResponse, HttpFailure>;

// No real answer comes near this; a longer body fails in the Read stage
// rather than fill the memory.
inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

// Requests share one connection pool and TLS session cache for the whole
// process. A request that receives and sends nothing for the build's stall
// limit (base::httpStallSeconds) fails, as does a connection that is not set
// up within it; so does one that is not complete by the build's deadline
// (base::httpDeadlineSeconds), however steadily its answer keeps coming.
// A GET follows redirects to https addresses only; a POST follows none.

// GET with only the User-Agent header set. Redirects are followed, the
// certificate and host name are verified against the store findTrustStore
// names, and a proxy is taken from the environment.
HttpResult httpGet(const std::string& url, const std::string& userAgent);

// POST of `body` with only the Content-Type header set; connects directly,
// whatever the proxy variables say. Same verification as httpGet. A redirect
// is not followed but handed back as the answer, so the body reaches no other
// address than `url`.
HttpResult httpPost(const std::string& url, const std::string& contentType,
                    const std::string& body);

// Drops the pooled connections and sessions; the next request starts afresh.
void closeConnections();

}  // namespace vexa::access
