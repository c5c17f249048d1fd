#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Prepares, beside the caller, what the first request would otherwise spend
// its time on: the TLS library, the location of the trusted roots, and the
// names of the access service and the knop endpoint in the name service.
// While it lasts, a request that connects straight to one of these names
// waits for that lookup and connects to its answer, without a lookup of its
// own; a failed lookup fails the request as the client's own would. The
// destructor waits for the first two and forgets the answers; a lookup still
// under way, which has no time limit, is left to end alone.
class RequestPreparation {
 public:
  RequestPreparation();
  ~RequestPreparation();
  RequestPreparation(const RequestPreparation&) = delete;
  RequestPreparation& operator=(const RequestPreparation&) = delete;

 private:
  void prepareName(const std::string& host);

  std::thread worker_;
  std::vector<std::string> hosts_;  // the names looked up, in lower case
};

// The host part of an http(s) URL, without brackets; empty when there is none.
std::string urlHost(const std::string& url);

// A POST whose connection (TCP and TLS) is set up at once, on a thread and a
// connection of its own, while its body is not known yet; the request goes
// out only when send() gives the body. Requests and verification as httpPost.
class HeldPost {
 public:
  // Starts connecting to `url` for a body of exactly as many bytes as
  // `bodySize` says; it runs on the new thread, off the caller's path, and
  // nothing is connected when it says nothing.
  static std::unique_ptr<HeldPost> open(const std::string& url, const std::string& contentType,
                                        std::function<std::optional<std::size_t>()> bodySize);
  // Abandons the request unsent, if it still waits, and closes its connection.
  ~HeldPost();
  HeldPost(const HeldPost&) = delete;
  HeldPost& operator=(const HeldPost&) = delete;

  // Sends `body` and waits for the answer. Nothing, with nothing sent, when
  // the connection had failed before the body was given, or the server had
  // closed it meanwhile, or the body has another size: the caller then sends
  // it the ordinary way. Once only.
  std::optional<HttpResult> send(const std::string& body);

  struct State;

 private:
  HeldPost() = default;
  void abandon();

  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace vexa::access
