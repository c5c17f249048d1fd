#include "bridge/failure_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/errno_text.h"
#include "base/logger.h"
#include "base/state_folder.h"
#include "base/write_all.h"

namespace vexa::bridge {
namespace {

// Moves a log past the limit aside. Only one process does it at a time (the
// folder's lock, never waited for); and only while the name still stands for
// the file that `log` has open, which another process may have moved aside
// just now.
void turnOverWhenFull(const base::StateFolder& folder, base::UniqueFd& log) {
  struct stat opened {};
  if (::fstat(log.get(), &opened) != 0 ||
      static_cast<std::size_t>(opened.st_size) < kFailureLogLimit) {
    return;
  }
  if (::flock(folder.fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat named {};
  if (::fstatat(folder.fd.get(), kFailureLogName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == opened.st_dev && named.st_ino == opened.st_ino &&
      ::renameat(folder.fd.get(), kFailureLogName, folder.fd.get(), kFailureLogPreviousName) == 0) {
    if (base::Result<base::UniqueFd> fresh = base::openStateFile(folder, kFailureLogName, true))
      log = std::move(*fresh);
  }
  ::flock(folder.fd.get(), LOCK_UN);
}

}  // namespace

std::string failureLogLine(std::time_t when, const FailureRecord& record) {
  std::tm local{};
  char stamp[64] = "";
  if (::localtime_r(&when, &local) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string line = "time=";
  line += stamp;
  const std::pair<const char*, const std::string*> fields[] = {{"center", &record.center},
                                                               {"account", &record.account},
                                                               {"route", &record.route},
                                                               {"reason", &record.reason},
                                                               {"detail", &record.detail}};
  for (const auto& [key, value] : fields) {
    if (value->empty()) continue;
    line += ' ';
    line += key;
    line += '=';
    line += base::logfmtValue(*value);
  }
  line += '\n';
  return line;
}

base::Result<std::string> logFailure(const FailureRecord& record) {
  base::Result<base::StateFolder> folder = base::openStateFolder();
  if (!folder) return std::unexpected(folder.error());
  base::Result<base::UniqueFd> log = base::openStateFile(*folder, kFailureLogName, true);
  if (!log) return std::unexpected(log.error());
  turnOverWhenFull(*folder, *log);
  const std::string path = folder->path + "/" + kFailureLogName;
  // One write of one line: lines of proxies failing at once do not mix.
  if (const int error = base::writeAll(log->get(), failureLogLine(std::time(nullptr), record))) {
    return base::fail("cannot write " + path + ": " + base::errnoText(error));
  }
  return path;
}

}  // namespace vexa::bridge
