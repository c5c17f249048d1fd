#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// Where ssh keeps the sockets of the shared logins that the generated
// configuration asks for. A socket's path has a fixed room (107 bytes on
// Linux, 103 on macOS), ssh stops with status 255 when the path does not fit
// or its folder is missing, and a client connects to whatever socket it finds
// there: the folder must have room, exist, and be the user's alone.
namespace vexa::bridge {

// The sockets' names: a prefix per route kind, then ssh's %C, a hash of the
// local host, the center, the port and the user in 40 hex digits. Its fixed
// length is what lets the room be checked when the file is written; the two
// prefixes are as long as each other, so the two kinds share alike.
inline constexpr std::string_view kLoginSocketPrefix = "vxl-";
inline constexpr std::string_view kTransferSocketPrefix = "vxf-";
inline constexpr std::size_t kSocketHashLength = 40;
// What ssh appends to the path while it makes the socket: "." and 16 random
// characters, the socket being renamed into place afterwards.
inline constexpr std::size_t kSocketTemporarySuffix = 17;

struct SocketPlace {
  // The folder as ControlPath names it: "~/.ssh", or an absolute path; empty
  // when no folder has room, and every connection logs in on its own.
  std::string folder = "~/.ssh";
  // The folder exists only while the user has a session: a connection made
  // without one goes unshared.
  bool lapses = false;
  // Why the sockets are not under ~/.ssh, for the user; empty when they are.
  std::string why{};

  bool operator==(const SocketPlace&) const = default;
};

// The longest path a Unix socket takes on this system.
std::size_t socketPathLimit();

// The length of the longest path ssh binds for a socket in `folder`, a path
// with nothing left for ssh to expand.
std::size_t socketPathLength(std::string_view folder);

// The place for the home folder `home`, as ssh expands "~", and
// `runtimeFolder`, a private folder that lives with the user's sessions
// (privateRuntimeFolder), or empty: ~/.ssh, which is always there, when it
// has room; else the runtime folder when that has room; else nowhere.
SocketPlace chooseSocketPlace(std::string_view home, std::string_view runtimeFolder);

// `value` (XDG_RUNTIME_DIR) without a trailing "/", when it names a folder
// fit for the sockets: an absolute path of letters, digits and "/._-", which
// ControlPath and a shell line take as they are; a folder (not a link) that
// `uid` owns, closed to everybody else; below folders that only root or
// `uid` own and nobody else may write to, so that once it is gone nobody else
// can make one in its place. Empty otherwise.
std::string privateRuntimeFolder(const char* value, uid_t uid);

}  // namespace vexa::bridge
