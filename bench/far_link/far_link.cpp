// A long, lossy link on one machine: two network namespaces of this process's
// own, "near" and "far", each with a TUN device, and this process carrying
// every IPv4 packet from one device to the other after a set one-way delay,
// dropping a set share of them and, optionally, holding them to a rate.
//
//   vexa_far_link [--rtt-ms MS] [--loss PERCENT] [--rate-mbit MBIT]
//                 [--queue-ms MS] [--seed N] [--mtu BYTES]
//
// Once both sides are up it prints one line,
//
//   ready pid=PID near=/proc/PID/fd/N far=/proc/PID/fd/M
//
// whose paths a process opens and hands to setns(2) (or nsenter --net=PATH)
// to join a side. The far side's loopback is up; the near side's is down and
// all of 127.0.0.0/8 is routed over the link instead, so that the near side
// reaches services that listen on the far side's 127.0.0.1 under the address
// (and TLS certificate name) they have on loopback. The sides also know each
// other as 10.87.0.1 (near) and 10.87.0.2 (far).
//
// Standard input takes one command a line, each answered "ok" or "error ...":
//   rtt MS | loss PERCENT | rate MBIT (0: none) | queue MS
//   log PATH    one line per packet read from either side, appended to PATH
//   log -       no more packet lines (the file is flushed and closed)
//   counts      "counts passed=N dropped=N overflow=N"
// The loss applies to each direction alone. The link ends on end of input,
// SIGTERM, SIGINT, SIGHUP or its parent's end; the namespaces have no name
// in the file system and the devices are not persistent, so both go with the
// last process in them, whichever way this one ends (SIGKILL included).
//
// Exit status: 0 after an ordinary end, 2 for a usage error, 77 where the
// system offers no namespaces or TUN devices to this user.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kUnavailable = 77;
constexpr const char* kNearName = "vxnear";
constexpr const char* kFarName = "vxfar";
constexpr const char* kNearAddress = "10.87.0.1";
constexpr const char* kFarAddress = "10.87.0.2";
// Past this, a direction's backlog is dropped at the tail, as a full router
// queue would; far more than any window the tools open.
constexpr std::size_t kMaxQueuedBytes = std::size_t{256} << 20;
// Packets taken from one side before the other gets its turn.
constexpr int kReadBatch = 64;

struct Settings {
  double rttMs = 0;
  double lossPercent = 0;
  double rateMbit = 0;  // 0: no limit
  double queueMs = 200;
  std::uint64_t seed = 1;
  int mtu = 1500;
};

[[noreturn]] void unavailable(const std::string& what) {
  std::fprintf(stderr, "far link unavailable: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(kUnavailable);
}

[[noreturn]] void broken(const std::string& what) {
  // Refused rather than failed: this user may not set up namespaces here.
  if (errno == EPERM || errno == EACCES) unavailable(what);
  std::fprintf(stderr, "far link: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::optional<double> number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !(value >= 0)) return std::nullopt;
  return value;
}

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void writeSysctl(const std::string& path, const char* value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) broken("open " + path);
  const auto length = static_cast<ssize_t>(std::strlen(value));
  if (::write(fd, value, static_cast<std::size_t>(length)) != length) broken("write " + path);
  ::close(fd);
}

ifreq request(const char* device) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, device, IFNAMSIZ - 1);
  return ifr;
}

sockaddr ipv4(const char* dotted) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, dotted, &address.sin_addr);
  sockaddr out{};
  std::memcpy(&out, &address, sizeof address);
  return out;
}

void setAddress(int sock, const char* device, unsigned long which, const char* dotted,
                const char* what) {
  ifreq ifr = request(device);
  ifr.ifr_addr = ipv4(dotted);
  if (::ioctl(sock, which, &ifr) != 0) broken(std::string(what) + " " + device);
}

void bringUp(int sock, const char* device) {
  ifreq ifr = request(device);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) broken(std::string("flags of ") + device);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) broken(std::string("bring up ") + device);
}

void addRoute(int sock, const char* device, const char* destination, const char* mask) {
  rtentry route{};
  route.rt_dst = ipv4(destination);
  route.rt_genmask = ipv4(mask);
  route.rt_flags = RTF_UP;
  std::string name(device);
  route.rt_dev = name.data();
  if (::ioctl(sock, SIOCADDRT, &route) != 0 && errno != EEXIST)
    broken(std::string("route to ") + destination + " over " + device);
}

struct Side {
  int ns = -1;   // the namespace, for others to join
  int tun = -1;  // its device's packets
};

// A new namespace with its TUN device set up; the process stays in it (the
// far side is made from inside the near one, which asks for no more rights
// than making the near one did).
Side makeSide(bool near, const Settings& settings) {
  Side side;
  if (::unshare(CLONE_NEWNET) != 0) unavailable("a network namespace of its own");
  side.ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (side.ns < 0) broken("open /proc/self/ns/net");
  const char* device = near ? kNearName : kFarName;
  side.tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (side.tun < 0) unavailable("/dev/net/tun");
  ifreq ifr = request(device);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(side.tun, TUNSETIFF, &ifr) != 0) unavailable("a TUN device");

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) broken("socket");
  // Nothing but what the two sides say to each other crosses: no router
  // solicitations or other IPv6 chatter of the devices' own.
  writeSysctl(std::string("/proc/sys/net/ipv6/conf/") + device + "/disable_ipv6", "1");
  // 127.0.0.0/8 may cross a device that is not the loopback one.
  writeSysctl("/proc/sys/net/ipv4/conf/all/route_localnet", "1");
  writeSysctl(std::string("/proc/sys/net/ipv4/conf/") + device + "/route_localnet", "1");
  setAddress(sock, device, SIOCSIFADDR, near ? kNearAddress : kFarAddress, "address of");
  setAddress(sock, device, SIOCSIFDSTADDR, near ? kFarAddress : kNearAddress, "peer of");
  setAddress(sock, device, SIOCSIFNETMASK, "255.255.255.255", "netmask of");
  ifreq mtu = request(device);
  mtu.ifr_mtu = settings.mtu;
  if (::ioctl(sock, SIOCSIFMTU, &mtu) != 0) broken(std::string("mtu of ") + device);
  // A longer queue between the kernel and this process rides out a moment in
  // which it is not scheduled; the default will do where it may not be set.
  ifreq queue = request(device);
  queue.ifr_qlen = 10000;
  (void)::ioctl(sock, SIOCSIFTXQLEN, &queue);
  // Up with a peer address, the device has its route to the other side.
  bringUp(sock, device);
  if (near) {
    addRoute(sock, device, "127.0.0.0", "255.0.0.0");
  } else {
    bringUp(sock, "lo");
  }
  ::close(sock);
  return side;
}

// "S", "SA", "PA", "FA", "R", ... for a TCP header's flags.
std::string tcpFlags(std::uint8_t flags) {
  std::string out;
  if (flags & 0x02) out += 'S';
  if (flags & 0x01) out += 'F';
  if (flags & 0x04) out += 'R';
  if (flags & 0x08) out += 'P';
  if (flags & 0x10) out += 'A';
  return out.empty() ? "." : out;
}

struct Packet {
  std::int64_t release = 0;
  std::vector<std::uint8_t> bytes;
};

struct Direction {
  int from = -1;
  int to = -1;
  char mark = '>';
  std::deque<Packet> queue;
  std::size_t queuedBytes = 0;
  std::int64_t lastDeparture = 0;  // when the rate limit lets the last packet go
  std::uint64_t passed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t overflow = 0;
};

class Link {
 public:
  explicit Link(Settings settings) : settings_(settings), random_(settings.seed) {}

  Settings& settings() { return settings_; }

  bool openLog(const std::string& path) {
    closeLog();
    log_ = std::fopen(path.c_str(), "ae");
    if (!log_) return false;
    std::setvbuf(log_, nullptr, _IOFBF, 1 << 16);
    return true;
  }

  void closeLog() {
    if (log_) std::fclose(log_);
    log_ = nullptr;
  }

  void admit(Direction& way, std::vector<std::uint8_t> bytes, std::int64_t now) {
    const bool lost =
        settings_.lossPercent > 0 && uniform_(random_) * 100.0 < settings_.lossPercent;
    if (log_) logPacket(way, bytes, lost);
    if (lost) {
      ++way.dropped;
      recycle(std::move(bytes));
      return;
    }
    std::int64_t departure = now;
    if (settings_.rateMbit > 0) {
      const std::int64_t start = std::max(now, way.lastDeparture);
      if (start - now > static_cast<std::int64_t>(settings_.queueMs * 1e6)) {
        ++way.overflow;
        recycle(std::move(bytes));
        return;
      }
      departure = start + static_cast<std::int64_t>(static_cast<double>(bytes.size()) * 8e3 /
                                                    settings_.rateMbit);
      way.lastDeparture = departure;
    }
    if (way.queuedBytes + bytes.size() > kMaxQueuedBytes) {
      ++way.overflow;
      recycle(std::move(bytes));
      return;
    }
    way.queuedBytes += bytes.size();
    const auto delay = static_cast<std::int64_t>(settings_.rttMs * 1e6 / 2);
    way.queue.push_back(Packet{departure + delay, std::move(bytes)});
  }

  // Hands on every packet that is due; the time of the next one, if any.
  std::optional<std::int64_t> deliver(Direction& way, std::int64_t now) {
    while (!way.queue.empty() && way.queue.front().release <= now) {
      Packet& packet = way.queue.front();
      // A device whose side is gone takes nothing more; the packet is lost as on a cut wire.
      (void)::write(way.to, packet.bytes.data(), packet.bytes.size());
      ++way.passed;
      way.queuedBytes -= packet.bytes.size();
      recycle(std::move(packet.bytes));
      way.queue.pop_front();
    }
    if (way.queue.empty()) return std::nullopt;
    return way.queue.front().release;
  }

  // Reads what the device has, up to a batch; false once it has failed for good.
  bool take(Direction& way, std::int64_t now) {
    for (int i = 0; i < kReadBatch; ++i) {
      std::vector<std::uint8_t> bytes = fresh();
      const ssize_t n = ::read(way.from, bytes.data(), bytes.size());
      if (n < 0) {
        recycle(std::move(bytes));
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      }
      bytes.resize(static_cast<std::size_t>(n));
      admit(way, std::move(bytes), now);
    }
    return true;
  }

 private:
  std::vector<std::uint8_t> fresh() {
    std::vector<std::uint8_t> bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.resize(static_cast<std::size_t>(settings_.mtu) + 64);
    return bytes;
  }

  void recycle(std::vector<std::uint8_t> bytes) {
    if (spare_.size() < 4096) spare_.push_back(std::move(bytes));
  }

  void logPacket(const Direction& way, const std::vector<std::uint8_t>& bytes, bool lost) {
    const double stamp = wallSeconds();
    if (bytes.size() < 20 || (bytes[0] >> 4) != 4) {
      std::fprintf(log_, "%.6f %c other - - - %zu%s\n", stamp, way.mark, bytes.size(),
                   lost ? " lost" : "");
      return;
    }
    const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
    const std::size_t total = (std::size_t{bytes[2]} << 8) | bytes[3];
    char source[INET_ADDRSTRLEN], destination[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &bytes[12], source, sizeof source);
    ::inet_ntop(AF_INET, &bytes[16], destination, sizeof destination);
    if (bytes[9] != IPPROTO_TCP || bytes.size() < headerLength + 20) {
      std::fprintf(log_, "%.6f %c %s %s proto%u - %zu%s\n", stamp, way.mark, source, destination,
                   bytes[9], total, lost ? " lost" : "");
      return;
    }
    const std::uint8_t* tcp = &bytes[headerLength];
    const unsigned sourcePort = (unsigned{tcp[0]} << 8) | tcp[1];
    const unsigned destinationPort = (unsigned{tcp[2]} << 8) | tcp[3];
    const std::size_t tcpLength = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    const std::size_t payload =
        total > headerLength + tcpLength ? total - headerLength - tcpLength : 0;
    std::fprintf(log_, "%.6f %c %s:%u %s:%u %s %zu%s\n", stamp, way.mark, source, sourcePort,
                 destination, destinationPort, tcpFlags(tcp[13]).c_str(), payload,
                 lost ? " lost" : "");
  }

  Settings settings_;
  std::mt19937_64 random_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  std::vector<std::vector<std::uint8_t>> spare_;
  std::FILE* log_ = nullptr;
};

void say(const std::string& line) {
  const std::string text = line + "\n";
  // A controller that has gone reads nothing; end of input ends the link soon.
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

// Sets the shaping value `name` (rtt, loss, rate, queue) that both the
// command line and the commands of standard input change; false for another
// name or a value out of range.
bool setShaping(Settings& settings, std::string_view name, double value) {
  if (name == "rtt") {
    settings.rttMs = value;
  } else if (name == "loss" && value <= 100) {
    settings.lossPercent = value;
  } else if (name == "rate") {
    settings.rateMbit = value;
  } else if (name == "queue") {
    settings.queueMs = value;
  } else {
    return false;
  }
  return true;
}

// One command line from standard input; see the top of the file.
void command(Link& link, std::string_view line, const Direction& out, const Direction& back) {
  const std::size_t blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  const std::string_view argument = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  Settings& settings = link.settings();
  if (word == "counts") {
    say("counts passed=" + std::to_string(out.passed + back.passed) +
        " dropped=" + std::to_string(out.dropped + back.dropped) +
        " overflow=" + std::to_string(out.overflow + back.overflow));
    return;
  }
  if (word == "log") {
    if (argument == "-") {
      link.closeLog();
    } else if (argument.empty() || !link.openLog(std::string(argument))) {
      say("error cannot open the log " + std::string(argument));
      return;
    }
    say("ok");
    return;
  }
  const std::optional<double> value = number(argument);
  if (!value) {
    say("error not a number: " + std::string(argument));
    return;
  }
  if (!setShaping(settings, word, *value)) {
    say("error unknown command: " + std::string(line));
    return;
  }
  say("ok");
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: vexa_far_link [--rtt-ms MS] [--loss PERCENT] [--rate-mbit MBIT] "
               "[--queue-ms MS] [--seed N] [--mtu BYTES]\n");
  std::exit(2);
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) usage();
    const std::optional<double> value = number(argv[++i]);
    if (!value) usage();
    if (flag == "--rtt-ms" || flag == "--loss" || flag == "--rate-mbit" || flag == "--queue-ms") {
      // "--rtt-ms" sets what the command "rtt" sets, and so on.
      const std::string_view name = flag.substr(2, flag.find('-', 2) - 2);
      if (!setShaping(settings, name, *value)) usage();
    } else if (flag == "--seed") {
      settings.seed = static_cast<std::uint64_t>(*value);
    } else if (flag == "--mtu" && *value >= 576 && *value <= 65535) {
      settings.mtu = static_cast<int>(*value);
    } else {
      usage();
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
    sigaddset(&stops, stop);
  if (::sigprocmask(SIG_BLOCK, &stops, nullptr) != 0) broken("sigprocmask");
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) broken("signalfd");

  const Side near = makeSide(true, settings);
  const Side far = makeSide(false, settings);

  Link link(settings);
  Direction out;
  out.from = near.tun;
  out.to = far.tun;
  Direction back;
  back.from = far.tun;
  back.to = near.tun;
  back.mark = '<';
  const std::string pid = std::to_string(::getpid());
  say("ready pid=" + pid + " near=/proc/" + pid + "/fd/" + std::to_string(near.ns) + " far=/proc/" +
      pid + "/fd/" + std::to_string(far.ns));

  std::string input;
  bool inputOpen = true;
  for (;;) {
    const std::int64_t now = monotonicNs();
    std::optional<std::int64_t> next;
    for (Direction* way : {&out, &back}) {
      if (std::optional<std::int64_t> due = link.deliver(*way, now))
        next = next ? std::min(*next, *due) : *due;
    }
    pollfd watch[4] = {{near.tun, POLLIN, 0},
                       {far.tun, POLLIN, 0},
                       {signals, POLLIN, 0},
                       {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    timespec wait{};
    timespec* timeout = nullptr;
    if (next) {
      const std::int64_t left = std::max<std::int64_t>(*next - monotonicNs(), 0);
      wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
      timeout = &wait;
    }
    if (::ppoll(watch, 4, timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      broken("ppoll");
    }
    if (watch[2].revents) break;
    const std::int64_t arrived = monotonicNs();
    if (watch[0].revents && !link.take(out, arrived)) broken("read from the near side");
    if (watch[1].revents && !link.take(back, arrived)) broken("read from the far side");
    if (watch[3].revents) {
      char chunk[512];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        inputOpen = false;
        break;  // the controller has gone
      }
      input.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = input.find('\n')) != std::string::npos;) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) command(link, line, out, back);
      }
    }
  }
  link.closeLog();
  return 0;
}
