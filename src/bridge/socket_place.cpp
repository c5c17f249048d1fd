#include "bridge/socket_place.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"

namespace vexa::bridge {
namespace {

bool fits(std::string_view folder) {
  return socketPathLength(folder) <= socketPathLimit();
}

bool isPlainPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

std::size_t socketPathLimit() {
  return sizeof(sockaddr_un{}.sun_path) - 1;
}

std::size_t socketPathLength(std::string_view folder) {
  return folder.size() + 1 + kLoginSocketPrefix.size() + kSocketHashLength + kSocketTemporarySuffix;
}

SocketPlace chooseSocketPlace(std::string_view home, std::string_view runtimeFolder) {
  if (fits(std::string(home) + "/.ssh")) return {};
  const std::string tooLong =
      "the home folder's path is too long for the shared logins' sockets under ~/.ssh (a "
      "socket's path holds " +
      std::to_string(socketPathLimit()) + " bytes)";
  // ~/.ssh outlives every session; the runtime folder serves only where it
  // has to, as it is gone while the user has no session (a job run by cron).
  if (!runtimeFolder.empty() && fits(runtimeFolder)) {
    return {std::string(runtimeFolder), true,
            tooLong + ": they go in " + std::string(runtimeFolder) +
                ", which is there while this user has a session, and a connection made "
                "without one (from cron, say) logs in on its own"};
  }
  return {"", false,
          tooLong +
              ", and no private runtime folder (XDG_RUNTIME_DIR) has room for them: every "
              "connection logs in on its own"};
}

std::string privateRuntimeFolder(const char* value, uid_t uid) {
  if (value == nullptr) return {};
  std::string path(value);
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  if (path.size() < 2 || path.front() != '/' ||
      !std::all_of(path.begin(), path.end(), isPlainPathCharacter)) {
    return {};
  }
  const std::vector<std::string> names = base::split(std::string_view(path).substr(1), '/');
  // From the root down: each folder above may be replaced only by root or
  // the user, and the last one is the user's own.
  std::string at;
  for (std::size_t i = 0; i <= names.size(); ++i) {
    if (i > 0) {
      if (names[i - 1].empty() || names[i - 1] == "." || names[i - 1] == "..") return {};
      at += "/" + names[i - 1];
    }
    struct stat status {};
    if (::lstat(i == 0 ? "/" : at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    if (i < names.size()) {
      if ((status.st_uid != 0 && status.st_uid != uid) ||
          (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return {};
      }
    } else if (status.st_uid != uid || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      return {};
    }
  }
  return path;
}

}  // namespace vexa::bridge
