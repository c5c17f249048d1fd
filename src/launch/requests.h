#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What each command line asks for, as the command table fills it: data only,
// so that the front end's grammar knows these records and nothing of the
// code that carries them out. A field's zero value is what the command line
// sets when it does not name it.
namespace vexa::launch {

// The options every launcher shares; each tool's request adds its own.
struct CommonOptions {
  std::string identity{};  // the key file given with -i, else empty
  bool ipv6 = false;       // relays with IPv6 addresses only
  bool select = false;     // the user picks the relay
  bool debug = false;      // the tools' own -vvv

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

struct SftpRequest {
  CommonOptions common{};
  std::string batchFile{};
  std::vector<std::string> destinations{};  // the first one counts

  bool operator==(const SftpRequest&) const = default;
};

struct SshfsRequest {
  CommonOptions common{};
  std::vector<std::string> operands{};

  bool operator==(const SshfsRequest&) const = default;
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

// The launch for a user's own ssh client (bridge/proxy.h).
struct ProxyRequest {
  CommonOptions common{};     // the relay dialogue is asked on /dev/tty
  std::string destination{};  // user@center, center, or a configuration alias
  bool transfer = false;      // the route kind scp, sftp, sshfs and rsync use
  bool fdPass = false;        // hand the socket to ssh (ProxyUseFDPass) and end
  bool quiet = false;         // the failure line never goes to ssh's terminal

  bool operator==(const ProxyRequest&) const = default;
};

// The warm-up of a shared login (bridge/shared_login.h).
struct OpenRequest {
  std::string destination{};  // as ssh takes it: CENTER, CENTER-files, user@CENTER
  // The socket of the shared login, from ssh's Match exec of a transfer
  // alias: start the login ahead of ssh's connection, quietly.
  std::string ahead{};

  bool operator==(const OpenRequest&) const = default;
};

// The generated ssh configuration (bridge/client_setup.h).
struct ClientSetupRequest {
  std::string user{};
  std::string identity{};
  std::string unpinned{};  // comma-separated centers, or "all"
  bool install = false;
  bool reset = false;  // the options of the last run are not kept
  // The global switches, which reach every command; config has no use for
  // them, and refuses them rather than pass them over.
  bool select = false;
  bool debug = false;

  bool operator==(const ClientSetupRequest&) const = default;
};

}  // namespace vexa::launch
