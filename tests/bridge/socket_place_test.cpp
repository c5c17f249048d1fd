#include "bridge/socket_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace vexa::bridge {
namespace {

// The path ssh binds for a transfer socket in `place` for the home `home`:
// the folder with "~" expanded, the name with its 40 hex digits, and the
// "." and 16 characters ssh adds while it makes the socket.
std::size_t boundLength(const SocketPlace& place, const std::string& home) {
  std::string folder = place.folder;
  if (folder.starts_with("~")) folder = home + folder.substr(1);
  const std::string path = folder + "/" + std::string(kTransferSocketPrefix) +
                           std::string(40, 'f') + "." + std::string(16, 'x');
  return path.size();
}

TEST(SocketPlace, TheLimitIsTheSystemsRoomForASocketPath) {
#if defined(__linux__)
  EXPECT_EQ(socketPathLimit(), 107u);
#elif defined(__APPLE__)
  EXPECT_EQ(socketPathLimit(), 103u);
#endif
}

// Homes of 10 to 100 characters, with and without a runtime folder: the
// sockets go where their path fits, under ~/.ssh whenever it has room, and
// nowhere only when no folder has.
TEST(SocketPlace, GoesWhereThePathFitsWhateverTheHome) {
  const std::string runtime = "/run/user/1000";
  for (std::size_t length = 10; length <= 100; ++length) {
    const std::string home = "/" + std::string(length - 1, 'h');
    for (const std::string& folder : {std::string(), runtime}) {
      SCOPED_TRACE("home of " + std::to_string(length) + " characters, runtime folder '" + folder +
                   "'");
      const SocketPlace place = chooseSocketPlace(home, folder);
      if (boundLength(SocketPlace{}, home) <= socketPathLimit()) {
        EXPECT_EQ(place, SocketPlace{});
        continue;
      }
      EXPECT_NE(place.why, "");
      if (folder.empty()) {
        EXPECT_EQ(place.folder, "");
        EXPECT_FALSE(place.lapses);
      } else {
        EXPECT_EQ(place.folder, runtime);
        EXPECT_TRUE(place.lapses);
        EXPECT_LE(boundLength(place, home), socketPathLimit());
      }
    }
  }
#if defined(__linux__)
  // Where ~/.ssh runs out of room: a home of 40 characters still has it.
  EXPECT_EQ(chooseSocketPlace("/" + std::string(39, 'h'), "").folder, "~/.ssh");
  EXPECT_EQ(chooseSocketPlace("/" + std::string(40, 'h'), "").folder, "");
#endif
  // A runtime folder with no more room than the home serves no better.
  const SocketPlace neither =
      chooseSocketPlace("/" + std::string(70, 'h'), "/" + std::string(70, 'r'));
  EXPECT_EQ(neither.folder, "");
  EXPECT_EQ(neither.why,
            "the home folder's path is too long for the shared logins' sockets under ~/.ssh (a "
            "socket's path holds " +
                std::to_string(socketPathLimit()) +
                " bytes), and no private runtime folder (XDG_RUNTIME_DIR) has room for them: "
                "every connection logs in on its own");
}

// Whether every folder from the root down to `path` is root's or the user's
// and closed to other writers.
bool closedAbove(const std::string& path) {
  std::filesystem::path at = path;
  for (;;) {
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) return false;
    if ((status.st_uid != 0 && status.st_uid != ::getuid()) ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

// A folder in the build tree, removed with everything in it at the end.
struct BuildTreeFolder {
  std::string path = testing::buildDir() + "/runtime-test-XXXXXX";
  BuildTreeFolder() { EXPECT_NE(::mkdtemp(path.data()), nullptr); }
  ~BuildTreeFolder() { std::filesystem::remove_all(path); }
  BuildTreeFolder(const BuildTreeFolder&) = delete;
  BuildTreeFolder& operator=(const BuildTreeFolder&) = delete;
};

TEST(PrivateRuntimeFolder, TakesOnlyAFolderNobodyElseCanPutInItsPlace) {
  const uid_t uid = ::getuid();
  // A folder of the user's own, under /tmp, where everybody may make one.
  testing::TempDir temporary;
  const std::string underTmp = temporary.path() + "/run";
  ASSERT_EQ(::mkdir(underTmp.c_str(), 0700), 0);
  // The build tree's folders are those of the user (or root) on an ordinary
  // machine, and closed to others; where they are not, nothing below serves.
  BuildTreeFolder tree;
  const std::string good = tree.path + "/ok";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  const std::string served = closedAbove(tree.path) ? good : "";
  for (const char* name : {"/a b", "/a%b", "/open"}) {
    ASSERT_EQ(::mkdir((tree.path + name).c_str(), 0700), 0);
  }
  ASSERT_EQ(::chmod((tree.path + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(good.c_str(), (tree.path + "/link").c_str()), 0);
  ASSERT_EQ(::close(::creat((tree.path + "/file").c_str(), 0600)), 0);

  struct Case {
    const char* name;
    std::string value;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"a private folder", good, served},
      {"the same with a trailing slash", good + "/", served},
      {"a relative path", "run/user/1000", ""},
      {"the root", "/", ""},
      {"a blank in the path", tree.path + "/a b", ""},
      {"a percent in the path", tree.path + "/a%b", ""},
      {"a step back in the path", good + "/../ok", ""},
      {"a folder others may read", tree.path + "/open", ""},
      {"a link to a private folder", tree.path + "/link", ""},
      {"a file", tree.path + "/file", ""},
      {"a folder that is not there", tree.path + "/missing", ""},
      {"a private folder under /tmp", underTmp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(privateRuntimeFolder(c.value.c_str(), uid), c.folder);
  }
  EXPECT_EQ(privateRuntimeFolder(nullptr, uid), "");
  EXPECT_EQ(privateRuntimeFolder(good.c_str(), uid + 1), "");
}

}  // namespace
}  // namespace vexa::bridge
