#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the command line asks of each tool, as the command table fills it:
// the options every launcher shares, then the tool's own.
namespace vexa::launch {

struct CommonOptions {
  std::string identity{};  // the key file given with -i, else empty
  bool ipv6 = false;     // relays with IPv6 addresses only
  bool select = false;   // the user picks the relay
  bool debug = false;    // the tools' own -vvv

  bool operator==(const CommonOptions&) const = default;
};

struct SshRequest {
  CommonOptions common{};
  std::string destination{};
  bool x11 = false;
  std::vector<std::string> command{};  // run on the login node instead of a shell

  bool operator==(const SshRequest&) const = default;
};

struct ScpRequest {
  CommonOptions common{};
  std::vector<std::string> operands{};

  bool operator==(const ScpRequest&) const = default;
};

struct SshfsRequest {
  CommonOptions common{};
  std::vector<std::string> operands{};

  bool operator==(const SshfsRequest&) const = default;
};

struct SftpRequest {
  CommonOptions common{};
  std::string batchFile{};
  std::vector<std::string> destinations{};  // the first one counts

  bool operator==(const SftpRequest&) const = default;
};

struct RsyncRequest {
  CommonOptions common{};
  bool compress = false;
  bool dryRun = false;
  bool deleteExtraneous = false;
  bool update = false;
  std::int64_t timeout = 0;  // seconds; none when not above zero
  std::string exclude{};
  std::vector<std::string> operands{};

  bool operator==(const RsyncRequest&) const = default;
};

struct ProxyRequest {
  CommonOptions common{};     // the relay dialogue is asked on /dev/tty
  std::string destination{};  // user@center, center, or a configuration alias
  bool transfer = false;    // the route kind scp, sftp, sshfs and rsync use
  bool fdPass = false;      // hand the socket to ssh (ProxyUseFDPass) and end

  bool operator==(const ProxyRequest&) const = default;
};

}  // namespace vexa::launch
