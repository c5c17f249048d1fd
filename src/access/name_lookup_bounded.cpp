#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "access/name_lookup.h"

namespace vexa::access {
namespace {

// The state a name lookup shares with the thread that runs it.
struct NameLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  base::Result<std::vector<HostAddress>> addresses;
};

}  // namespace

// A name lookup has no time limit of its own and is not cancellable once a
// query is under way, so the lookup runs on a detached helper thread that
// shares its state with us: at the deadline we stop waiting and leave, and the
// helper finishes later, frees the answer nobody wants and ends; nothing it
// touches is ours alone.
base::Result<std::vector<HostAddress>> lookUpHostAddressesUntil(const std::string& host,
                                                                base::Duration deadline) {
  auto lookup = std::make_shared<NameLookup>();
  try {
    std::thread([lookup, host] {
      auto addresses = lookUpHostAddresses(host);
      std::lock_guard lock(lookup->mutex);
      lookup->addresses = std::move(addresses);
      lookup->done = true;
      lookup->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail("lookup " + host + ": " + e.what());
  }
  std::unique_lock lock(lookup->mutex);
  const auto isDone = [&lookup] { return lookup->done; };
  if (deadline == std::numeric_limits<base::Duration>::max()) {
    lookup->finished.wait(lock, isDone);
  } else {
    const std::chrono::steady_clock::time_point until(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(deadline)));
    if (!lookup->finished.wait_until(lock, until, isDone))
      return base::fail("lookup " + host + ": i/o timeout");
  }
  if (!lookup->addresses)
    return std::unexpected(base::Error::wrap("lookup " + host, lookup->addresses.error()));
  return std::move(*lookup->addresses);
}

}  // namespace vexa::access
