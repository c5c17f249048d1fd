#include "launch/identity_check.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launch/destinations.h"
#include "support/run_program.h"

namespace vexa::launch {
namespace {

using vexa::testing::TempDir;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t permissionsOf(const std::string& path) {
  return statOf(path).st_mode & 07777;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// File time stamps advance in coarse steps; before checking that a file was
// not changed, wait until a change made now would carry a later ctime.
void waitForCtimePast(const TempDir& dir, const timespec& stamp) {
  std::string probe = dir.write("ctime-probe", "");
  for (int round = 0; round < 10000; ++round) {
    ASSERT_EQ(::chmod(probe.c_str(), round % 2 != 0 ? 0600 : 0644), 0);
    if (later(statOf(probe).st_ctim, stamp)) return;
    ::usleep(1000);
  }
  FAIL() << "file time stamps never advanced";
}

TEST(CheckPubkeyPerm, OtherModesOfARegularFileBecome0600) {
  TempDir dir;
  for (int mode : {0644, 0400, 0700, 0640, 0604, 0000, 04600}) {
    std::string key = dir.write("key" + std::to_string(mode), "PRIVATE\n", 0600);
    ASSERT_EQ(::chmod(key.c_str(), static_cast<mode_t>(mode)), 0);
    auto status = CheckPubkeyPerm(key);
    EXPECT_TRUE(status.has_value()) << std::oct << mode << ": " << status.error().message;
    EXPECT_EQ(permissionsOf(key), 0600u) << "from " << std::oct << mode;
  }
}

TEST(CheckPubkeyPerm, A0600FileIsNotTouched) {
  TempDir dir;
  std::string key = dir.write("id_key", "PRIVATE\n", 0600);
  timespec before = statOf(key).st_ctim;
  waitForCtimePast(dir, before);
  auto status = CheckPubkeyPerm(key);
  EXPECT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(sameTime(statOf(key).st_ctim, before)) << "the file was changed";
  EXPECT_EQ(permissionsOf(key), 0600u);
}

TEST(CheckPubkeyPerm, MissingFileIsAnError) {
  TempDir dir;
  std::string missing = dir.path() + "/no_such_key";
  auto status = CheckPubkeyPerm(missing);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "stat " + missing + ": No such file or directory");
}

TEST(CheckPubkeyPerm, AFolderIsRefusedAndLeftAlone) {
  TempDir dir;
  std::string folder = dir.path() + "/keys";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto status = CheckPubkeyPerm(folder);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, folder + ": not a regular file");
  EXPECT_EQ(permissionsOf(folder), 0755u);
  EXPECT_FALSE(CheckPubkeyPerm("/dev/null").has_value());
}

TEST(CheckPubkeyPerm, AFifoIsRefusedAtOnceAndLeftAlone) {
  TempDir dir;
  // Opening a FIFO for reading would wait for a writer that never comes.
  std::string fifo = dir.path() + "/fifo_key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0644), 0);
  auto status = CheckPubkeyPerm(fifo);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, fifo + ": not a regular file");
  EXPECT_EQ(permissionsOf(fifo), 0644u);
}

TEST(CheckPubkeyPerm, ALinkIsFollowedForTheCheckOnly) {
  TempDir dir;
  std::string target = dir.write("real_key", "PRIVATE\n", 0644);
  std::string link = dir.path() + "/link_key";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto status = CheckPubkeyPerm(link);
  EXPECT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(permissionsOf(target), 0644u);
  struct stat linkStat {};
  ASSERT_EQ(::lstat(link.c_str(), &linkStat), 0);
  EXPECT_TRUE(S_ISLNK(linkStat.st_mode));

  std::string dangling = dir.path() + "/dangling";
  ASSERT_EQ(::symlink((dir.path() + "/gone").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(CheckPubkeyPerm(dangling).has_value());
  std::string toFolder = dir.path() + "/to_folder";
  ASSERT_EQ(::symlink(dir.path().c_str(), toFolder.c_str()), 0);
  EXPECT_FALSE(CheckPubkeyPerm(toFolder).has_value());
}

// How many times `path` was opened while `action` ran.
template <class Action>
int opensDuring(const std::string& path, Action action) {
  int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watcher < 0 || ::inotify_add_watch(watcher, path.c_str(), IN_OPEN) < 0) {
    ADD_FAILURE() << "inotify on " << path;
    if (watcher >= 0) ::close(watcher);
    return -1;
  }
  action();
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watcher, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watcher);
  return opens;
}

// The keys a repair must leave alone, as the user running the program meets
// them; `othersFile` belongs to someone else and has mode 0644. Returns a
// line per case that went wrong, so that it can run in a child process of
// another user as well.
std::string repairTableMismatches(const std::string& dir, const std::string& othersFile) {
  std::string mismatches;
  auto own = [&](const std::string& name) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::fchmod(fd, 0644) != 0) mismatches += "cannot create " + path + "\n";
    if (fd >= 0) ::close(fd);
    return path;
  };
  auto named = [&](const std::string& name) { return dir + "/" + name; };
  auto made = [&](int rc, const std::string& what) {
    if (rc != 0) mismatches += "cannot make " + what + ": " + std::strerror(errno) + "\n";
  };

  struct Case {
    std::string label;
    std::string key;     // what -i names
    std::string target;  // the file whose mode must stay
    bool usable;         // handed to the tool as it is
  };
  std::vector<Case> cases;
  std::string linked = own("linked");
  made(::symlink(linked.c_str(), named("link").c_str()), "link");
  cases.push_back({"link to an own key", named("link"), linked, true});
  own("relative");
  made(::symlink("relative", named("relative_link").c_str()), "relative link");
  cases.push_back({"relative link", named("relative_link"), named("relative"), true});
  std::string hard = own("hard");
  made(::link(hard.c_str(), named("hard_link").c_str()), "hard link");
  cases.push_back({"hard link", named("hard_link"), hard, true});
  cases.push_back({"the first of two names", hard, hard, true});
  cases.push_back({"another user's file", othersFile, othersFile, true});
  made(::symlink(othersFile.c_str(), named("others_link").c_str()), "link to another's file");
  cases.push_back({"link to another user's file", named("others_link"), othersFile, true});
  made(::mkdir(named("folder").c_str(), 0755), "folder");
  std::string inFolder = own("folder/key");
  made(::symlink(named("folder").c_str(), named("folder_link").c_str()), "folder link");
  cases.push_back({"a folder's link on the way", named("folder_link/key"), inFolder, true});
  made(::symlink("folder", named("relative_folder_link").c_str()), "relative folder link");
  cases.push_back(
      {"a folder's relative link on the way", named("relative_folder_link/key"), inFolder, true});
  made(::mkfifo(named("fifo").c_str(), 0644), "FIFO");
  made(::chmod(named("fifo").c_str(), 0644), "FIFO mode");
  cases.push_back({"FIFO", named("fifo"), named("fifo"), false});
  if (::geteuid() == 0) {
    made(::mknod(named("device").c_str(), S_IFCHR | 0644, ::makedev(1, 3)), "device");
    made(::chmod(named("device").c_str(), 0644), "device mode");
    cases.push_back({"device", named("device"), named("device"), false});
  }

  for (const Case& c : cases) {
    bool usable = false;
    std::string why;
    int opens = opensDuring(c.target, [&] {
      auto status = CheckPubkeyPerm(c.key);
      usable = status.has_value();
      if (!usable) why = status.error().message;
    });
    struct stat st {};
    ::stat(c.target.c_str(), &st);
    std::string label = c.label + " (uid " + std::to_string(::geteuid()) + "): ";
    if ((st.st_mode & 07777) != 0644) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      mismatches += label + "mode became " + mode + "\n";
    }
    if (usable != c.usable) mismatches += label + (usable ? "accepted" : "refused: " + why) + "\n";
    // Opening a device can act on it; a FIFO could hold the check up.
    if (!c.usable && opens != 0) mismatches += label + "opened\n";
  }
  return mismatches;
}

constexpr uid_t kNobody = 65534;

TEST(CheckPubkeyPerm, KeysThatMayNotBeTheUsersOwnAreLeftAlone) {
  TempDir dir;
  if (::geteuid() != 0) GTEST_SKIP() << "another user's keys need root to set up";
  std::string others = dir.write("others_key", "PRIVATE\n", 0644);
  ASSERT_EQ(::chown(others.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string asRoot = dir.path() + "/root";
  ASSERT_EQ(::mkdir(asRoot.c_str(), 0755), 0);
  EXPECT_EQ(repairTableMismatches(asRoot, others), "");

  // The same table for an unprivileged user, whose other user is root.
  std::string rootsKey = dir.write("roots_key", "PRIVATE\n", 0644);
  std::string asUser = dir.path() + "/user";
  ASSERT_EQ(::mkdir(asUser.c_str(), 0755), 0);
  ASSERT_EQ(::chown(asUser.c_str(), kNobody, kNobody), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(2);
    std::string text = repairTableMismatches(asUser, rootsKey);
    if (!text.empty() && ::write(report[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "");
}

// Run as root, a key named through another user's folder, where that user
// has put a link to a folder of root's: root's file there is not touched.
TEST(CheckPubkeyPerm, AFileBehindAnotherUsersFolderLinkIsLeftAlone) {
  TempDir dir;
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to set up";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string victim = dir.path() + "/v";
  ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
  const std::string rootsFile = dir.write("v/k", "root's own\n", 0644);
  const std::string theirs = dir.path() + "/m";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (theirs + "/keys").c_str()), 0);
  ASSERT_EQ(::lchown((theirs + "/keys").c_str(), kNobody, kNobody), 0);

  const int opens = opensDuring(rootsFile, [&] {
    auto status = CheckPubkeyPerm(theirs + "/keys/k");
    EXPECT_TRUE(status.has_value()) << status.error().message;
  });
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(permissionsOf(rootsFile), 0644u);
  EXPECT_EQ(chooseIdentityFile(theirs + "/keys/k", "~/.ssh/identity"), theirs + "/keys/k");
  EXPECT_EQ(permissionsOf(rootsFile), 0644u);
}

// A key named relative to the working directory, or with doubled or
// needless separators, is still the user's own key.
TEST(CheckPubkeyPerm, AKeyOfOneNameIsRepairedHoweverItsPathIsWritten) {
  TempDir dir;
  const std::string key = dir.write("sub/key", "PRIVATE\n", 0644);
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const std::string& name : {std::string("sub/key"), std::string("./sub//key"),
                                  std::string("sub/../sub/key"), dir.path() + "//sub/./key"}) {
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    auto status = CheckPubkeyPerm(name);
    EXPECT_TRUE(status.has_value()) << name << ": " << status.error().message;
    EXPECT_EQ(permissionsOf(key), 0600u) << name;
  }
  ASSERT_EQ(::chdir("sub"), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_TRUE(CheckPubkeyPerm("key").has_value());
  EXPECT_EQ(permissionsOf(key), 0600u);
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(CheckPubkeyPerm, AnOwnKeyOfOneNameIsRepairedForEveryUser) {
  TempDir dir;
  std::string key = dir.write("plain_key", "PRIVATE\n", 0644);
  EXPECT_TRUE(CheckPubkeyPerm(key).has_value());
  EXPECT_EQ(permissionsOf(key), 0600u);
  if (::geteuid() != 0) return;
  // A key the user owns but may not read is still the user's to repair.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string usersKey = dir.write("users_key", "PRIVATE\n", 0000);
  ASSERT_EQ(::chmod(usersKey.c_str(), 0200), 0);
  ASSERT_EQ(::chown(usersKey.c_str(), kNobody, kNobody), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(2);
    ::_exit(CheckPubkeyPerm(usersKey).has_value() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(permissionsOf(usersKey), 0600u);
}

TEST(ChooseIdentityFile, OptionOnlyWhenItPassesTheCheck) {
  TempDir dir;
  std::string key = dir.write("id_given", "PRIVATE\n", 0644);
  std::string folder = dir.path() + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  EXPECT_EQ(chooseIdentityFile("", "~/.ssh/id_conf"), "~/.ssh/id_conf");
  EXPECT_EQ(chooseIdentityFile(key, "~/.ssh/id_conf"), key);
  EXPECT_EQ(permissionsOf(key), 0600u);
  EXPECT_EQ(chooseIdentityFile(dir.path() + "/missing", "~/.ssh/identity"), "~/.ssh/identity");
  EXPECT_EQ(chooseIdentityFile(folder, ""), "");
  EXPECT_EQ(permissionsOf(folder), 0755u);
}

}  // namespace
}  // namespace vexa::launch
