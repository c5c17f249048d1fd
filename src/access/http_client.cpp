#include "access/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "access/http_status_text.h"
#include "access/ip_literal.h"
#include "access/name_lookup.h"
#include "access/trust_store.h"
#include "base/endpoints.h"
#include "base/platform.h"
#include "base/text.h"

namespace vexa::access {

// A name looked up at start-up: the one answer every connection to it takes.
struct PreparedName {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  base::Result<std::vector<HostAddress>> addresses;
};

// What a held request's worker shares with the thread that gives its body.
struct HeldPost::State {
  enum class Phase { Waiting, Released, Abandoned };

  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::Waiting;
  // The body as sent: sized at the start (the Content-Length header is built
  // from it), filled before the request is released.
  std::string wire;
  // The request's open sockets, so that an abandoned one ends at once.
  std::vector<curl_socket_t> sockets;
  std::atomic<bool> cancelled{false};
  bool stale = false;  // the server had closed the connection before the body went
  bool finished = false;
  HttpResult result;
  // The prepared name the request waits for before it connects, so that
  // giving the request up ends that wait too.
  std::shared_ptr<PreparedName> awaited;
};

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
  // Set by another thread to give the request up.
  const std::atomic<bool>* cancelled = nullptr;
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
  if (exchange.cancelled && exchange.cancelled->load()) return 1;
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
// services, whatever libcurl's own default is. A held request keeps a list of
// its sockets.
curl_socket_t openSocket(void* held, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd =
      base::socketNotInherited(address->family, address->socktype, address->protocol);
  if (held && fd >= 0) {
    auto& state = *static_cast<HeldPost::State*>(held);
    const std::lock_guard lock(state.mutex);
    state.sockets.push_back(fd);
  }
  return fd;
}

// Closes under the lock, so that abandoning never shuts down a descriptor
// number that has been given to something else meanwhile.
int closeHeldSocket(void* held, curl_socket_t fd) {
  auto& state = *static_cast<HeldPost::State*>(held);
  const std::lock_guard lock(state.mutex);
  std::erase(state.sockets, fd);
  return ::close(fd);
}

// Whether the server has closed (or reset) a connection that has carried
// nothing yet: a server may drop one that stays idle too long. Data waiting
// (a TLS 1.3 session ticket) is no sign of that; an end of input is.
bool peerHasClosed(const std::vector<curl_socket_t>& sockets) {
  for (const curl_socket_t fd : sockets) {
    if (base::peerHasClosed(fd)) return true;
  }
  return false;
}

// Where a held request waits, connected, for its body.
struct HoldPoint {
  HeldPost::State* held = nullptr;
  Exchange* exchange = nullptr;
  bool passed = false;
};

int onConnected(void* target, char*, char*, int, int) {
  auto& point = *static_cast<HoldPoint*>(target);
  if (point.passed) return CURL_PREREQFUNC_OK;  // a redirect's next request
  HeldPost::State& held = *point.held;
  std::unique_lock lock(held.mutex);
  held.changed.wait(lock, [&held] { return held.phase != HeldPost::State::Phase::Waiting; });
  if (held.phase == HeldPost::State::Phase::Abandoned) return CURL_PREREQFUNC_ABORT;
  if (peerHasClosed(held.sockets)) {
    held.stale = true;
    return CURL_PREREQFUNC_ABORT;
  }
  point.passed = true;
  // The wait was ours, not the server's: the stall clock and the deadline
  // start now.
  const Clock::time_point now = Clock::now();
  point.exchange->lastProgress = now;
  point.exchange->deadline = now + std::chrono::seconds(base::httpDeadlineSeconds());
  return CURL_PREREQFUNC_OK;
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
  // A held POST: on a handle of its own, with the body of this state.
  HeldPost::State* held = nullptr;
};

bool addToList(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// A held request keeps its sockets listed, waits for its body once connected,
// and ends when it is given up.
void holdAtConnection(CURL* h, HoldPoint& point, Exchange& exchange) {
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, point.held);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeHeldSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, point.held);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &point);
  exchange.cancelled = &point.held->cancelled;
}

// The names looked up at start-up, by their lower-case spelling, for as long
// as the preparation that looked them up lasts.
struct PreparedNames {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PreparedName>> byHost;
};

PreparedNames& preparedNames() {
  static PreparedNames names;
  return names;
}

std::shared_ptr<PreparedName> findPreparedName(const std::string& host) {
  PreparedNames& names = preparedNames();
  const std::lock_guard lock(names.mutex);
  const auto found = names.byHost.find(base::toLowerAscii(host));
  return found == names.byHost.end() ? nullptr : found->second;
}

// Only a name that the name service and libcurl read alike is looked up
// ahead: libcurl would turn any other (one with non-ASCII letters, say)
// into another name before asking for it.
bool isPlainHostName(std::string_view host) {
  if (host.empty() || readIPLiteral(host)) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Whether libcurl takes a proxy from the environment for a URL of `scheme`:
// the same variables in the same order, where a set but empty one means none
// (and ends the search). no_proxy is not read: a host it exempts goes
// direct, and is then looked up by libcurl as if nothing had been prepared.
bool environmentNamesProxy(std::string_view scheme) {
  const std::string lower = base::toLowerAscii(scheme) + "_proxy";
  const char* value = std::getenv(lower.c_str());
  // Like libcurl, never HTTP_PROXY, which a CGI environment lets a client set.
  if (!value && lower != "http_proxy") {
    std::string upper = lower;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    value = std::getenv(upper.c_str());
  }
  if (!value) value = std::getenv("all_proxy");
  if (!value) value = std::getenv("ALL_PROXY");
  return value && *value;
}

std::string schemeOf(const std::string& url) {
  const std::size_t end = url.find("://");
  return end == std::string::npos ? "" : url.substr(0, end);
}

// libcurl asks for IPv4 addresses alone where no IPv6 socket can be made;
// the prepared answer is held to the same.
bool ipv6Works() {
  static const bool works = [] {
    const int fd = base::socketNotInherited(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return works;
}

// "HOST:PORT:ADDRESS,[ADDRESS]" for CURLOPT_RESOLVE, the addresses in the
// resolver's order (so that libcurl's choice between the families is the one
// it makes with its own answers), IPv6 ones in brackets; empty when no
// address is usable.
std::string resolveEntry(const std::string& host, const std::string& port,
                         const std::vector<HostAddress>& addresses) {
  std::string list;
  for (const HostAddress& found : addresses) {
    char text[INET6_ADDRSTRLEN] = {};
    const auto& address = found.address;
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) continue;
      list += list.empty() ? "" : ",";
      list += text;
    } else if (address.ss_family == AF_INET6 && ipv6Works()) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      // A scoped address cannot be written in the entry.
      if (v6.sin6_scope_id != 0 || !::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text))
        continue;
      list += list.empty() ? "[" : ",[";
      list += text;
      list += ']';
    }
  }
  return list.empty() ? "" : host + ":" + port + ":" + list;
}

// The host (as libcurl reads the URL) and the port of a parsed URL; empty
// when either is missing.
std::pair<std::string, std::string> hostAndPort(CURLU* url) {
  char* host = nullptr;
  char* port = nullptr;
  std::pair<std::string, std::string> out;
  if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = {host, port};
  }
  curl_free(host);
  curl_free(port);
  return out;
}

// How a lookup of libcurl's own that gets no answer ends, which the wait for
// a prepared one keeps to: with c-ares the progress callback goes on being
// called meanwhile, so the stall limit ends it; the threaded resolver holds
// the callback off, and only the request's deadline does.
bool lookupEndsAtTheStallLimit() {
  static const bool ares = curl_version_info(CURLVERSION_NOW)->ares != nullptr;
  return ares;
}

// The answer of a prepared name, waited for until `until` or until a held
// request is given up; nothing when it had not come by then.
std::optional<base::Result<std::vector<HostAddress>>> awaitAnswer(
    const std::shared_ptr<PreparedName>& name, HeldPost::State* held, Clock::time_point until) {
  if (held) {
    const std::lock_guard lock(held->mutex);
    held->awaited = name;
  }
  std::unique_lock lock(name->mutex);
  const bool ended = name->finished.wait_until(
      lock, until, [&] { return name->done || (held && held->cancelled.load()); });
  if (!ended || !name->done) return std::nullopt;
  return name->addresses;
}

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
  std::unique_lock hold(shared.lock, std::defer_lock);
  EasyHandle own;
  if (request.held) {
    own.reset(curl_easy_init());
  } else {
    hold.lock();
    if (shared.curl) {
      // Options go back to their defaults; live connections, the TLS session
      // cache and the loaded trust store stay.
      curl_easy_reset(shared.curl.get());
    } else {
      shared.curl.reset(curl_easy_init());
    }
  }
  CURL* h = request.held ? own.get() : shared.curl.get();
  if (!h) return std::unexpected(failure(HttpFailure::Stage::Build, "curl_easy_init failed"));
  Exchange exchange;
  exchange.stallLimit = std::chrono::seconds(base::httpStallSeconds());
  const std::chrono::seconds deadline(base::httpDeadlineSeconds());
  const Clock::time_point started = Clock::now();
  exchange.deadline = started + deadline;
  char errorText[CURL_ERROR_SIZE] = {};

  // Only the header the caller names goes out: libcurl's default Accept (and,
  // for larger bodies, Expect) are switched off.
  HeaderList headers;
  auto addHeader = [&headers](const std::string& line) { return addToList(headers, line); };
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
  // where libcurl calls it less often. libcurl's own clock would also count
  // a held request's wait for its body, so that one has the callback alone.
  if (!request.held) curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(deadline.count()) + 1);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  HoldPoint holdPoint{request.held, &exchange};
  if (request.held) holdAtConnection(h, holdPoint, exchange);
  if (request.post) {
    const std::string& body = request.held ? request.held->wire : request.body;
    // Straight to the endpoint: the proxy variables are not consulted.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Leaving CURLOPT_PROXY unset makes libcurl take https_proxy, HTTPS_PROXY,
    // all_proxy and no_proxy from the environment.
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  }

  // A connection straight to a name looked up at start-up goes to that
  // lookup's answer, which libcurl takes for its own: it asks the name
  // service nothing more, and still sends and checks the URL's name in the
  // TLS handshake. Through a proxy it is the proxy that finds the server.
  // Where the lookup fails, the request fails as libcurl's own lookup would
  // have made it, in the same words and at the same time.
  HeaderList resolved;
  const bool direct = request.post || !environmentNamesProxy(schemeOf(request.url));
  if (const auto [host, port] = hostAndPort(url.get()); direct && !host.empty()) {
    if (const std::shared_ptr<PreparedName> prepared = findPreparedName(host)) {
      const bool stalls = lookupEndsAtTheStallLimit();
      const auto answer = awaitAnswer(prepared, request.held,
                                      stalls ? started + exchange.stallLimit : exchange.deadline);
      if (request.held && request.held->cancelled) {
        return std::unexpected(failure(HttpFailure::Stage::Send, "given up"));
      }
      if (!answer) {
        return std::unexpected(failure(
            HttpFailure::Stage::Send,
            stalls ? "nothing received for " + std::to_string(base::httpStallSeconds()) + " seconds"
                   : "no complete answer within " + std::to_string(deadline.count()) + " seconds"));
      }
      const std::string entry = *answer ? resolveEntry(host, port, **answer) : "";
      if (entry.empty()) {
        return std::unexpected(
            failure(HttpFailure::Stage::Send, "Could not resolve host: " + host));
      }
      if (!addToList(resolved, entry)) {
        return std::unexpected(failure(HttpFailure::Stage::Build, "out of memory"));
      }
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.get());
      // The connection's limit counts from the start of the request, the
      // wait for the answer included, as it would with libcurl's own lookup.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          started + std::chrono::seconds(base::httpStallSeconds()) - Clock::now());
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, left.count()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call; nothing may point into this frame.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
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

std::unique_ptr<HeldPost> HeldPost::open(const std::string& url, const std::string& contentType,
                                         std::function<std::optional<std::size_t>()> bodySize) {
  std::unique_ptr<HeldPost> post(new HeldPost());
  auto state = std::make_shared<State>();
  Request request;
  request.url = url;
  request.post = true;
  request.contentType = contentType;
  request.held = state.get();
  try {
    post->worker_ = std::thread([state, request = std::move(request), bodySize] {
      const auto finish = [&state](HttpResult result) {
        const std::lock_guard lock(state->mutex);
        state->result = std::move(result);
        state->finished = true;
        state->changed.notify_all();
      };
      const std::optional<std::size_t> size = bodySize();
      if (!size) {
        finish(std::unexpected(failure(HttpFailure::Stage::Build, "body size unknown")));
        return;
      }
      {
        const std::lock_guard lock(state->mutex);
        state->wire.assign(*size, '\0');
      }
      finish(perform(request));
    });
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the body goes the ordinary way
  }
  post->state_ = std::move(state);
  return post;
}

HeldPost::~HeldPost() {
  abandon();
}

void HeldPost::abandon() {
  if (!state_) return;
  std::shared_ptr<PreparedName> awaited;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->phase == State::Phase::Waiting) {
      state_->phase = State::Phase::Abandoned;
      state_->cancelled = true;
      // A connection or handshake under way ends now rather than at its limit.
      for (const curl_socket_t fd : state_->sockets)
        ::shutdown(fd, SHUT_RDWR);
      state_->changed.notify_all();
      awaited = state_->awaited;
    }
  }
  // So does a wait for the name's answer.
  if (awaited) {
    const std::lock_guard lock(awaited->mutex);
    awaited->finished.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

std::optional<HttpResult> HeldPost::send(const std::string& body) {
  if (!state_) return std::nullopt;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->phase != State::Phase::Waiting) return std::nullopt;
    // Failed before its body was due: the ordinary request takes over, so
    // that the failure (or success) is that of a request made now.
    const bool usable = !state_->finished && body.size() == state_->wire.size();
    if (usable) {
      std::copy(body.begin(), body.end(), state_->wire.begin());
      state_->phase = State::Phase::Released;
      state_->changed.notify_all();
      state_->changed.wait(lock, [this] { return state_->finished; });
    }
  }
  const bool sent = state_->phase == State::Phase::Released && !state_->stale;
  abandon();
  if (!sent) return std::nullopt;
  return std::move(state_->result);
}

RequestPreparation::RequestPreparation() {
  try {
    worker_ = std::thread([] {
      globalInit();
      (void)findTrustStore();
    });
  } catch (const std::system_error&) {
    // Nothing prepared: the first request does it all, as it can.
  }
  // Both names are looked up at once, each on a thread of its own, and once:
  // the connections to them wait for these answers and take them. The
  // access service's is left out when a proxy will reach it; the ticket
  // always goes straight to its endpoint.
  const std::string access = base::accessBaseURL();
  const std::string knop = base::knopURL();
  if (!environmentNamesProxy(schemeOf(access))) prepareName(urlHost(access));
  prepareName(urlHost(knop));
}

void RequestPreparation::prepareName(const std::string& host) {
  if (!isPlainHostName(host)) return;
  const std::string key = base::toLowerAscii(host);
  auto name = std::make_shared<PreparedName>();
  PreparedNames& names = preparedNames();
  {
    const std::lock_guard lock(names.mutex);
    if (!names.byHost.try_emplace(key, name).second) return;
  }
  try {
    std::thread([name, host] {
      auto addresses = lookUpHostAddresses(host);
      const std::lock_guard lock(name->mutex);
      name->addresses = std::move(addresses);
      name->done = true;
      name->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No lookup ahead: libcurl looks the name up itself.
    const std::lock_guard lock(names.mutex);
    names.byHost.erase(key);
    return;
  }
  hosts_.push_back(key);
}

RequestPreparation::~RequestPreparation() {
  if (worker_.joinable()) worker_.join();
  PreparedNames& names = preparedNames();
  const std::lock_guard lock(names.mutex);
  for (const std::string& host : hosts_)
    names.byHost.erase(host);
}

std::string urlHost(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string_view rest = std::string_view(url).substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
    rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace vexa::access
