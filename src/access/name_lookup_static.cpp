/*
 * Resolves a host with c-ares instead of the C library. Each call makes its own channel and starts
 * one getaddrinfo query, whose callback fills a Lookup on the caller's stack. The call then drives
 * the channel with poll until that callback has run. The library is set up once per process, and a
 * failed setup is remembered and returned by every later call. Failures carry the c-ares error
 * text.
 */
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "access/name_lookup.h"

namespace vexa::access {
namespace {

// c-ares reads /etc/hosts, /etc/resolv.conf and the hosts line of
// /etc/nsswitch.conf itself, so a static program resolves names as the
// system it runs on is set up, whatever its C library.
struct Lookup {
  // Set by onAnswer; runUntilDone loops until it is true, and it can still be false after the loop
  // only when polling failed.
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<HostAddress> addresses;
};

// The query's callback, run from inside the channel's processing: it records the status even when
// no answer came, and frees the answer after copying its addresses.
void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next)
    keepInternetAddress(lookup->addresses, node->ai_addr, node->ai_addrlen);
  ares_freeaddrinfo(result);
}

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};

// Drives the channel until the one query on it has answered.
void runUntilDone(ares_channel channel, const Lookup& lookup) {
  while (!lookup.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int mask = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::array<pollfd, ARES_GETSOCK_MAXNUM> watch{};
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events == 0) continue;
      watch[count++] = pollfd{sockets[i], events, 0};
    }
    timeval wait{};
    // ares_timeout gives the time until c-ares next has to act, or null when it has no timer,
    // which becomes poll's endless wait of -1.
    const timeval* left = ares_timeout(channel, nullptr, &wait);
    // Microseconds are rounded up so that poll never wakes early: 1 s and 1500 us gives 1000 + 2 =
    // 1002 ms.
    const int millis =
        left == nullptr ? -1 : static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000);
    const int ready = ::poll(watch.data(), count, millis);
    // Any poll failure other than an interruption cancels the query and ends the loop.
    if (ready < 0 && errno != EINTR) {
      ares_cancel(channel);
      break;
    }
    // On a timeout or an interruption, processing with no socket lets c-ares act on its expired
    // timers, such as resending or failing the query.
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      const bool readable = (watch[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (watch[i].revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? watch[i].fd : ARES_SOCKET_BAD,
                      writable ? watch[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

base::Result<std::vector<HostAddress>> lookUpHostAddresses(const std::string& host) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  if (initStatus != ARES_SUCCESS) return base::fail(ares_strerror(initStatus));

  ares_channel raw = nullptr;
  const int status = ares_init(&raw);
  if (status != ARES_SUCCESS) return base::fail(ares_strerror(status));
  const std::unique_ptr<ares_channeldata, ChannelDeleter> channel(raw);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  Lookup lookup;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onAnswer, &lookup);
  runUntilDone(channel.get(), lookup);
  if (!lookup.done) return base::fail("lookup interrupted");
  if (lookup.status != ARES_SUCCESS) return base::fail(ares_strerror(lookup.status));
  return std::move(lookup.addresses);
}

}  // namespace vexa::access
