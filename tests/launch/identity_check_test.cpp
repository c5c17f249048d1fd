#include "launch/identity_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

TEST(CheckPubkeyPerm, ASymbolicLinkRepairsItsTarget) {
  TempDir dir;
  std::string target = dir.write("real_key", "PRIVATE\n", 0644);
  std::string link = dir.path() + "/link_key";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto status = CheckPubkeyPerm(link);
  EXPECT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(permissionsOf(target), 0600u);
  struct stat linkStat {};
  ASSERT_EQ(::lstat(link.c_str(), &linkStat), 0);
  EXPECT_TRUE(S_ISLNK(linkStat.st_mode));

  std::string dangling = dir.path() + "/dangling";
  ASSERT_EQ(::symlink((dir.path() + "/gone").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(CheckPubkeyPerm(dangling).has_value());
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
