#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/run_program.h"

// A name service of the test's own, for counting how often a program asks
// for a name: a DNS server on port 53 of a loopback address of its own, and
// a mount namespace per program run whose /etc/resolv.conf and
// /etc/nsswitch.conf send every host-name lookup there (both the C library
// and c-ares read them). It answers the names it was given with their IPv4
// address, a name it was told to ignore with nothing, and any other with
// "no such name". Binding port 53 and mounting take root: where either
// fails, `unavailable()` says why and the test skips.
namespace vexa::testing {

class CountingNameService {
 public:
  // `answers`: lower-case name -> IPv4 address; `silent`: names never answered.
  CountingNameService(std::map<std::string, std::string> answers, std::set<std::string> silent)
      : answers_(std::move(answers)), silent_(std::move(silent)) {
    if (!bindSomewhere()) return;
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      why_ = "pipe: " + std::string(std::strerror(errno));
      return;
    }
    std::ofstream(dir_.path() + "/resolv.conf")
        << "nameserver " << address_
        << "\n"
        // One try, and a long one: a silent name meets the caller's own limits first.
        << "options timeout:30 attempts:1\n";
    writeNsswitch();
    server_ = std::thread([this] { serve(); });
    // Whether a mount namespace with both files in place can be had here.
    const ProgramRun probe = runProgram("/usr/bin/unshare", wrapped({"/bin/true"}));
    if (probe.exitCode != 0) why_ = "no mount namespace here: " + probe.err;
  }

  ~CountingNameService() {
    if (server_.joinable()) {
      // The server ends at the first byte, or at once when the pipe breaks.
      if (::write(stop_[1], "x", 1) < 0) {
        ::close(stop_[1]);
        stop_[1] = -1;
      }
      server_.join();
    }
    for (const int fd : {socket_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  CountingNameService(const CountingNameService&) = delete;
  CountingNameService& operator=(const CountingNameService&) = delete;

  // Empty when the service runs, else why it cannot.
  const std::string& unavailable() const { return why_; }

  // The arguments of /usr/bin/unshare that run `command` with this service
  // as its only name service.
  std::vector<std::string> wrapped(const std::vector<std::string>& command) const {
    const std::string script = "/bin/mount --bind '" + dir_.path() +
                               "/resolv.conf' /etc/resolv.conf && /bin/mount --bind '" +
                               dir_.path() + "/nsswitch.conf' /etc/nsswitch.conf && exec \"$@\"";
    std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh",
                                     "-c",      script,          "sh"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  // How many times `name` was asked for its IPv4 addresses: once for each
  // lookup, as every resolver asks for both families in one. A query sent
  // again (the same id from the same port) is the same lookup.
  int lookupsOf(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    const auto found = lookups_.find(name);
    return found == lookups_.end() ? 0 : found->second;
  }

 private:
  static constexpr std::uint16_t kTypeA = 1;

  bool bindSomewhere() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
      why_ = "socket: " + std::string(std::strerror(errno));
      return false;
    }
    // An address of 127/8 that no other run is likely to hold.
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      const unsigned n = static_cast<unsigned>(::getpid()) + attempt * 7919u;
      address_ = "127.53." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(1 + n % 254);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
      if (::bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return true;
      if (errno != EADDRINUSE) break;
    }
    why_ = "bind " + address_ + ":53: " + std::strerror(errno);
    return false;
  }

  // The system's file with host names sent to DNS alone: the user database
  // and the rest are looked up as ever.
  void writeNsswitch() const {
    std::ifstream in("/etc/nsswitch.conf");
    std::ostringstream out;
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("hosts:")) out << line << "\n";
    out << "hosts: dns\n";
    std::ofstream(dir_.path() + "/nsswitch.conf") << out.str();
  }

  void serve() {
    for (;;) {
      pollfd watch[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(watch, 2, -1) < 0 && errno != EINTR) return;
      if (watch[1].revents != 0) return;
      if (watch[0].revents == 0) continue;
      unsigned char query[512];
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(socket_, query, sizeof query, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 12) continue;
      std::string reply = answer(query, static_cast<std::size_t>(n), portOf(from));
      if (!reply.empty())
        (void)::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       fromLength);
    }
  }

  static std::uint16_t portOf(const sockaddr_storage& from) {
    if (from.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(from).sin_port;
    if (from.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(from).sin6_port;
    return 0;
  }

  // The reply to one query, or nothing for a silent name or an unreadable query.
  std::string answer(const unsigned char* query, std::size_t length, std::uint16_t port) {
    std::string name;
    std::size_t at = 12;
    while (at < length && query[at] != 0) {
      const std::size_t label = query[at];
      if (label > 63 || at + 1 + label > length) return "";
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < label; ++i)
        name += static_cast<char>(std::tolower(query[at + 1 + i]));
      at += 1 + label;
    }
    if (at + 5 > length) return "";
    const std::uint16_t type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
    const std::size_t questionEnd = at + 5;
    if (type == kTypeA) {
      const std::lock_guard lock(mutex_);
      const std::uint32_t id = static_cast<std::uint32_t>(query[0] << 8 | query[1]);
      if (seen_.insert({name, id << 16 | port}).second) ++lookups_[name];
    }
    if (silent_.contains(name)) return "";
    const auto known = answers_.find(name);
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    reply[2] = static_cast<char>(0x81);  // an answer to a recursive query
    reply[3] = static_cast<char>(known == answers_.end() ? 0x83 : 0x80);  // NXDOMAIN or none
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (known != answers_.end() && type == kTypeA) {
      in_addr address{};
      ::inet_pton(AF_INET, known->second.c_str(), &address);
      reply[7] = 1;
      // The question's name, type A, class IN, no caching, four bytes.
      const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
      reply.append(reinterpret_cast<const char*>(record), sizeof record);
      reply.append(reinterpret_cast<const char*>(&address), 4);
    }
    return reply;
  }

  std::map<std::string, std::string> answers_;
  std::set<std::string> silent_;
  TempDir dir_;
  std::string address_;
  std::string why_;
  int socket_ = -1;
  int stop_[2] = {-1, -1};
  std::thread server_;
  mutable std::mutex mutex_;
  std::map<std::string, int> lookups_;
  std::set<std::pair<std::string, std::uint32_t>> seen_;  // name, query id and port
};

}  // namespace vexa::testing
