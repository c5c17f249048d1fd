#include "access/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "access/http_status_text.h"
#include "access/trust_store.h"
#include "base/endpoints.h"

namespace vexa::access {

namespace {

// libcurl's global set-up is not thread-safe; it runs once, whoever asks first.
CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// libcurl follows every 3xx answer that names a Location, where it follows any.
bool isRedirect(long code) {
  return code >= 300 && code < 400;
}

using Clock = std::chrono::steady_clock;

// What the callbacks learn about the exchange as it goes.
struct Exchange {
  std::string body;
  bool bodyTooLarge = false;
  // Progress in either direction restarts the stall clock.
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  Clock::time_point lastProgress = Clock::now();
  std::chrono::seconds stallLimit{0};
  bool stalled = false;
  // Some of the answer (a header line, body bytes) has arrived.
  bool receivedAny = false;
  // However steadily an answer keeps coming, it must be complete by then.
  Clock::time_point deadline = Clock::time_point::max();
  bool pastDeadline = false;
  std::string statusLine;  // of the latest response, without its line end
  long code = 0;
  bool sawLocation = false;
  bool followsRedirects = true;
  // The header block of the response that is handed back has ended, so any
  // failure from here on happens while the body is read.
  bool finalHeadersDone = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* target) {
  auto& exchange = *static_cast<Exchange*>(target);
  std::string_view line(data, size * count);
  // A header line is progress as much as body bytes are.
  exchange.lastProgress = Clock::now();
  exchange.receivedAny = true;
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    exchange.statusLine = std::string(line);
    exchange.code = 0;
    exchange.sawLocation = false;
    exchange.finalHeadersDone = false;
    size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      std::string_view rest = line.substr(blank + 1);
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        exchange.code = exchange.code * 10 + (rest[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    // Informational answers and redirects that libcurl follows are not the answer.
    bool followed = exchange.followsRedirects && isRedirect(exchange.code) && exchange.sawLocation;
    if (exchange.code >= 200 && !followed) exchange.finalHeadersDone = true;
  } else if (startsWithNoCase(line, "location:")) {
    exchange.sawLocation = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* target) {
  auto& exchange = *static_cast<Exchange*>(target);
  const size_t length = size * count;
  if (length > kMaxBodyBytes - exchange.body.size()) {
    exchange.bodyTooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  exchange.body.append(data, length);
  return length;
}

// libcurl calls this about once a second even while nothing moves, which is
// what lets a silent peer be noticed; a slow answer that keeps moving is let be.
int onProgress(void* target, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& exchange = *static_cast<Exchange*>(target);
  const Clock::time_point now = Clock::now();
  if (now >= exchange.deadline) {
    exchange.pastDeadline = true;
    return 1;
  }
  if (down != exchange.lastDown || up != exchange.lastUp) {
    if (down != exchange.lastDown) exchange.receivedAny = true;
    exchange.lastDown = down;
    exchange.lastUp = up;
    exchange.lastProgress = now;
    return 0;
  }
  if (now - exchange.lastProgress < exchange.stallLimit) return 0;
  exchange.stalled = true;
  return 1;
}

// "404 Not Found" from "HTTP/1.1 404 Not Found": the reason phrase as the
// server wrote it, or the standard one when it sent none (as HTTP/2 never does).
std::string statusTextOf(const std::string& statusLine, long code) {
  std::string_view line(statusLine);
  size_t blank = line.find(' ');
  std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  std::string_view digits = rest.substr(0, 3);
  std::string_view reason = rest.size() > 4 ? rest.substr(4) : "";
  std::string text = digits.size() == 3 ? std::string(digits) : std::to_string(code);
  std::string_view shown = reason.empty() ? standardStatusText(code) : reason;
  if (!shown.empty()) {
    text += ' ';
    text += shown;
  }
  return text;
}

// Header values that would end the header line early cannot be sent as given.
bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Exactly the store found is used: libcurl's built-in bundle or directory
// would otherwise be read beside it (a system bundle costs tens of
// milliseconds to parse), and a bundle alone is what lets libcurl keep the
// parsed roots for the next connection of the process. Where no location is
// found libcurl keeps its built-in ones; verification stays on either way.
void applyTrustStore(CURL* curl) {
  const TrustStore store = findTrustStore();
  if (store.file.empty() && store.dir.empty()) return;
  curl_easy_setopt(curl, CURLOPT_CAINFO, store.file.empty() ? nullptr : store.file.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, store.dir.empty() ? nullptr : store.dir.c_str());
}

// The tool started after the requests must not inherit a connection to the
// services, whatever libcurl's own default is.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One handle for the whole process: both access queries then share a
// connection (or at least a TLS session), a later request to the knop host
// can resume its session, and the trust store is parsed once. Requests are
// made one at a time under the lock.
struct SharedHandle {
  std::mutex lock;
  EasyHandle curl;
};

SharedHandle& sharedHandle() {
  static SharedHandle shared;
  return shared;
}

HttpFailure failure(HttpFailure::Stage stage, std::string cause) {
  return HttpFailure{stage, std::move(cause)};
}

struct Request {
  std::string url;
  bool post = false;
  std::string userAgent;    // GET only
  std::string contentType;  // POST only
  std::string body;         // POST only
};

HttpResult perform(const Request& request) {
  if (CURLcode rc = globalInit(); rc != CURLE_OK)
    return std::unexpected(failure(HttpFailure::Stage::Build, curl_easy_strerror(rc)));

  UrlHandle url(curl_url());
  if (!url) return std::unexpected(failure(HttpFailure::Stage::Build, "out of memory"));
  // The scheme is judged when the request is made (only http and https are
  // spoken), alike whichever protocols the linked libcurl was built with.
  if (CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(failure(HttpFailure::Stage::Build,
                                   "parse \"" + request.url + "\": " + curl_url_strerror(rc)));
  }
  const std::string& headerValue = request.post ? request.contentType : request.userAgent;
  if (!validHeaderValue(headerValue)) {
    return std::unexpected(failure(HttpFailure::Stage::Build,
                                   std::string("invalid header field value for \"") +
                                       (request.post ? "Content-Type" : "User-Agent") + "\""));
  }

  SharedHandle& shared = sharedHandle();
  std::lock_guard hold(shared.lock);
  if (shared.curl) {
    // Options go back to their defaults; live connections, the TLS session
    // cache and the loaded trust store stay.
    curl_easy_reset(shared.curl.get());
  } else {
    shared.curl.reset(curl_easy_init());
    if (!shared.curl)
      return std::unexpected(failure(HttpFailure::Stage::Build, "curl_easy_init failed"));
  }
  CURL* h = shared.curl.get();
  Exchange exchange;
  exchange.stallLimit = std::chrono::seconds(base::httpStallSeconds());
  const std::chrono::seconds deadline(base::httpDeadlineSeconds());
  const Clock::time_point started = Clock::now();
  exchange.deadline = started + deadline;
  char errorText[CURL_ERROR_SIZE] = {};

  // Only the header the caller names goes out: libcurl's default Accept (and,
  // for larger bodies, Expect) are switched off.
  HeaderList headers;
  auto addHeader = [&](const std::string& line) -> bool {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  bool headersOk = addHeader("Accept:");
  if (request.post) {
    headersOk =
        headersOk && addHeader("Expect:") && addHeader("Content-Type: " + request.contentType);
  }
  if (!headersOk) return std::unexpected(failure(HttpFailure::Stage::Build, "out of memory"));

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An answer that decides where the user logs in must not be read in the
  // clear: a redirect stays on https. The ticket goes to the configured
  // endpoint only: whoever receives it, and whose answer is taken, decides
  // whether the launch goes ahead, so a redirect is the endpoint's answer.
  exchange.followsRedirects = !request.post;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, exchange.followsRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  applyTrustStore(h);
  // A proxy's own answer to CONNECT is not the server's answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(base::httpStallSeconds()));
  // The progress callback keeps the deadline to the second; this holds even
  // where libcurl calls it less often.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(deadline.count()) + 1);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  if (request.post) {
    // Straight to the endpoint: the proxy variables are not consulted.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    // Leaving CURLOPT_PROXY unset makes libcurl take https_proxy, HTTPS_PROXY,
    // all_proxy and no_proxy from the environment.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call; nothing may point into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  if (rc != CURLE_OK) {
    std::string cause = errorText[0] ? errorText : curl_easy_strerror(rc);
    if (exchange.bodyTooLarge) {
      cause = "answer body larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    } else if (exchange.pastDeadline ||
               (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() - started >= deadline)) {
      cause = "no complete answer within " + std::to_string(deadline.count()) + " seconds";
    } else if (exchange.stalled) {
      cause = (exchange.receivedAny ? "nothing more received for " : "nothing received for ") +
              std::to_string(base::httpStallSeconds()) + " seconds";
    }
    auto stage = exchange.finalHeadersDone ? HttpFailure::Stage::Read : HttpFailure::Stage::Send;
    return std::unexpected(failure(stage, std::move(cause)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  HttpResponse response;
  response.status = code;
  response.statusText = statusTextOf(exchange.statusLine, code);
  response.body = std::move(exchange.body);
  return response;
}

}  // namespace

HttpResult httpGet(const std::string& url, const std::string& userAgent) {
  Request request;
  request.url = url;
  request.userAgent = userAgent;
  return perform(request);
}

void closeConnections() {
  SharedHandle& shared = sharedHandle();
  std::lock_guard hold(shared.lock);
  shared.curl.reset();
}

HttpResult httpPost(const std::string& url, const std::string& contentType,
                    const std::string& body) {
  Request request;
  request.url = url;
  request.post = true;
  request.contentType = contentType;
  request.body = body;
  return perform(request);
}

}  // namespace vexa::access
