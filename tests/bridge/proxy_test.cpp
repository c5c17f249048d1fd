#include "bridge/proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "access/catalog.h"
#include "access/loopback_sockets.h"
#include "base/logger.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "bridge/failure_log.h"
#include "support/run_program.h"
#include "support/services_test.h"

extern char** environ;

namespace vexa::bridge {
namespace {

using base::UniqueFd;
using nlohmann::json;

// Both ends of a new pipe, close-on-exec, so that only the descriptors
// handed over on purpose reach the proxy.
std::pair<UniqueFd, UniqueFd> makePipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Reads `fd` into `seen` until `wanted` stands there at `from` or later
// (true), or `fd` ends, or the limit that keeps a broken program from holding
// the test passes (false).
bool readUntil(int fd, std::string& seen, const std::string& wanted, std::size_t from = 0) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[512];
  while (seen.find(wanted, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    pollfd watch{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// The test program's proxy as ssh runs it, against the local services: one
// relay node that answers the probe, and a tunnel whose port refuses, so that
// a proxy which gets that far ends at once.
class ProxyBlackBox : public vexa::testing::ServicesTest {
 protected:
  ProxyBlackBox() : ServicesTest("proxy") {}

  void SetUp() override {
    ServicesTest::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
    // The failure log goes to the test's home, never to the machine's.
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv(kQuietVariable);
    for (const access::cluster& entry : access::getClusters().first) {
      if (entry.Knop) {
        center_ = entry.Short;
        break;
      }
    }
    ASSERT_FALSE(center_.empty()) << "no catalog entry takes a ticket";
    refusing_ = access::loopback::bindLoopback(AF_INET, std::nullopt);
    ASSERT_NE(refusing_, nullptr);
    services_->setScenario(
        account_, json{{"nodes", {{{"ip", "127.0.0.1"}, {"port", services_->accessPort()}}}},
                       {"tunnel", {{"ip", "127.0.0.1"}, {"port", refusing_->port}}}});
  }

  std::vector<std::string> arguments(const std::vector<std::string>& flags) const {
    std::vector<std::string> words = {testing::testProgramPath()};
    words.insert(words.end(), flags.begin(), flags.end());
    words.push_back(account_ + "@" + center_);
    return words;
  }

  // The services the proxy asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> services;
    for (const json& entry : services_->requestLog(account_))
      services.push_back(entry.value("service", ""));
    return services;
  }

  std::string refusedLine() const {
    return "vexa_cloud proxy: no relay answered: cannot connect to the tunnel at 127.0.0.1:" +
           std::to_string(refusing_->port) + ": Connection refused; try again later" + kLogged +
           "\n";
  }

  // The failure log of the test's home, and its folder.
  std::string logFolder() const { return home_.path() + "/.local/state/vexa_cloud"; }
  std::string logFile() const { return logFolder() + "/proxy.log"; }

  struct Outcome {
    int status = -1;
    std::string err;
  };

  // The proxy as ssh starts it: standard input and output stay open until it
  // ends; standard error is read to its end.
  static Outcome runAsSsh(std::vector<std::string> words) {
    auto [input, inputWriter] = makePipe();
    auto [outputReader, output] = makePipe();
    if (!input || !output) return {};
    return runOnto(std::move(words), input.get(), output.get());
  }

  // `words` with `input` and `output` as its standard input and output, and
  // a pipe as its standard error, read to its end; then waited for.
  static Outcome runOnto(std::vector<std::string> words, int input, int output) {
    auto [errors, errorWriter] = makePipe();
    Outcome outcome;
    if (!errors) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, errorWriter.get(), 2);
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t proxy = -1;
    const int spawned = ::posix_spawn(&proxy, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return outcome;
    errorWriter = UniqueFd();
    readUntil(errors.get(), outcome.err, std::string(1, '\0'));  // to its end: no NUL is written
    int status = 0;
    if (::waitpid(proxy, &status, 0) == proxy && WIFEXITED(status))
      outcome.status = WEXITSTATUS(status);
    return outcome;
  }

  // How the line ends when the failure was logged in the test's home.
  static constexpr const char* kLogged = " (logged in ~/.local/state/vexa_cloud/proxy.log)";

  testing::TempDir home_;
  std::string center_;
  std::unique_ptr<access::loopback::Loopback> refusing_;
};

// What ssh hands the proxy decides, before the first request, whether there
// is anyone to take a connection: ProxyUseFDPass's Unix socket for
// --fd-pass, and ends of standard input and output that ssh still holds.
TEST_F(ProxyBlackBox, DescriptorsThatNoSshHoldsEndTheProxyBeforeTheFirstRequest) {
  enum class Output { Pipe, PipeWithoutReader, UnixSocket };
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool inputHungUp;
    Output output;
    std::string line;  // empty: the refused tunnel's
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"--fd-pass onto a pipe",
       {"proxy", "--fd-pass"},
       false,
       Output::Pipe,
       "vexa_cloud proxy: --fd-pass needs the Unix socket of ssh's ProxyUseFDPass on standard "
       "output, and standard output is no Unix socket" +
           std::string(kLogged) + "\n",
       {}},
      {"standard input hung up",
       {"proxy"},
       true,
       Output::Pipe,
       "vexa_cloud proxy: ssh has gone: it hung up the proxy's standard input" +
           std::string(kLogged) + "\n",
       {}},
      {"standard output without its reader",
       {"proxy"},
       false,
       Output::PipeWithoutReader,
       "vexa_cloud proxy: ssh has gone: it hung up the proxy's standard output" +
           std::string(kLogged) + "\n",
       {}},
      {"--fd-pass onto ssh's socket",
       {"proxy", "--fd-pass"},
       false,
       Output::UnixSocket,
       "",
       {"routes", "tunnel", "knop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_->setScenario(
        account_, json{{"nodes", {{{"ip", "127.0.0.1"}, {"port", services_->accessPort()}}}},
                       {"tunnel", {{"ip", "127.0.0.1"}, {"port", refusing_->port}}}});
    auto [input, inputWriter] = makePipe();
    UniqueFd output, outputPeer;
    if (c.output == Output::UnixSocket) {
      int pair[2] = {-1, -1};
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      output = UniqueFd(pair[0]);
      outputPeer = UniqueFd(pair[1]);
    } else {
      auto [reader, writer] = makePipe();
      output = std::move(writer);
      outputPeer = std::move(reader);
      if (c.output == Output::PipeWithoutReader) outputPeer = UniqueFd();
    }
    if (c.inputHungUp) inputWriter = UniqueFd();
    ASSERT_TRUE(input && output);

    const Outcome outcome = runOnto(arguments(c.flags), input.get(), output.get());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, c.line.empty() ? refusedLine() : c.line);
    EXPECT_EQ(asked(), c.asked);
  }
}

// ssh may give up while the proxy is busy (here: while the relay list waits
// for an answer on the terminal): the proxy finds it gone before the tunnel
// query, and fetches no tunnel and spends no ticket for it.
TEST_F(ProxyBlackBox, SshGoingAwayDuringTheLaunchStopsItBeforeTheTunnelQuery) {
  enum class Gone { InputHungUp, ParentEnded };
  for (const Gone gone : {Gone::InputHungUp, Gone::ParentEnded}) {
    SCOPED_TRACE(gone == Gone::InputHungUp ? "standard input hung up" : "parent ended");
    services_->setScenario(
        account_, json{{"nodes", {{{"ip", "127.0.0.1"}, {"port", services_->accessPort()}}}},
                       {"tunnel", {{"ip", "127.0.0.1"}, {"port", refusing_->port}}}});
    auto [input, inputWriter] = makePipe();
    auto [outputReader, output] = makePipe();
    // The test lets the stand-in for ssh end, and later the terminal's
    // session leader, by writing to and then closing `release`; the leader
    // says on `reaped` once the stand-in has ended.
    auto [release, releaseWriter] = makePipe();
    auto [reaped, reapedWriter] = makePipe();
    std::vector<std::string> words = arguments({"--select", "proxy"});
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);

    // The terminal's session leader stays to the end, so that the terminal
    // is not hung up; its child stands in for ssh and is the proxy's parent.
    int master = -1;
    const pid_t leader = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(leader, 0);
    if (leader == 0) {
      inputWriter = UniqueFd();
      outputReader = UniqueFd();
      releaseWriter = UniqueFd();
      reaped = UniqueFd();
      const pid_t ssh = ::fork();
      if (ssh == 0) {
        const pid_t proxy = ::fork();
        if (proxy == 0) {
          ::dup2(input.get(), 0);
          ::dup2(output.get(), 1);
          ::execve(argv[0], argv.data(), environ);
          ::_exit(127);
        }
        if (gone == Gone::ParentEnded) {
          char byte = 0;
          [[maybe_unused]] ssize_t got = ::read(release.get(), &byte, 1);
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(proxy, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
      }
      input = UniqueFd();
      output = UniqueFd();
      int status = 0;
      ::waitpid(ssh, &status, 0);
      const char byte = 1;
      [[maybe_unused]] ssize_t written = ::write(reapedWriter.get(), &byte, 1);
      char rest = 0;
      while (::read(release.get(), &rest, 1) > 0) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
    }
    UniqueFd terminal(master);
    input = UniqueFd();
    output = UniqueFd();
    release = UniqueFd();
    reapedWriter = UniqueFd();
    struct EndLeader {
      pid_t leader;
      ~EndLeader() {
        if (leader <= 0) return;
        ::kill(-leader, SIGKILL);
        ::waitpid(leader, nullptr, 0);
      }
    } ending{leader};

    std::string screen;
    ASSERT_TRUE(readUntil(terminal.get(), screen, "'q' to quit")) << screen;
    std::string line;
    if (gone == Gone::InputHungUp) {
      inputWriter = UniqueFd();
      line = "vexa_cloud proxy: ssh has gone: it hung up the proxy's standard input" +
             std::string(kLogged) + "\r\n";
    } else {
      ASSERT_EQ(::write(releaseWriter.get(), "x", 1), 1);
      std::string note;
      ASSERT_TRUE(readUntil(reaped.get(), note, "\1"));
      line = "vexa_cloud proxy: ssh has gone: the proxy's parent has ended" + std::string(kLogged) +
             "\r\n";
    }
    ASSERT_EQ(::write(terminal.get(), "0\n", 2), 2);
    std::string out;
    readUntil(outputReader.get(), out, std::string(1, '\0'));  // to the proxy's end
    EXPECT_EQ(out, "");
    const std::size_t at = screen.size();
    readUntil(terminal.get(), screen, "vexa_cloud proxy: ", at);
    readUntil(terminal.get(), screen, "\n",
              std::min(screen.find("vexa_cloud proxy: ", at), screen.size()));
    EXPECT_NE(screen.find(line, at), std::string::npos) << screen.substr(at);
    EXPECT_EQ(asked(), std::vector<std::string>{"routes"});

    releaseWriter = UniqueFd();
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    ending.leader = 0;
    if (gone == Gone::InputHungUp) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 1);
    }
  }
}

// The lines of `path`, or none when it cannot be read.
std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  return lines;
}

mode_t modeOf(const std::string& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) == 0 ? (seen.st_mode & 07777) : 0;
}

// ssh shows the proxy's one line and an editor or a script sees nothing at
// all, so the line says what failed as the user knows it, and the failure
// log keeps it with the time, the center, the account and the launch's own
// text.
TEST_F(ProxyBlackBox, AFailureIsSaidInTheUsersTermsAndLoggedWithTimeCenterAndReason) {
  const json node = {{"ip", "127.0.0.1"}, {"port", services_->accessPort()}};
  const std::string closed = "https://127.0.0.1:" + std::to_string(refusing_->port);
  struct Case {
    const char* name;
    std::string center;  // empty: the fixture's
    json scenario;
    std::string accessURL;  // empty: the services'
    std::string words;      // the line between "vexa_cloud proxy: " and the log note
    std::string detail;     // how the logged detail begins; empty: none logged
  };
  const std::string whom = "account '" + account_ + "' at '" + center_ + "'";
  const std::vector<Case> cases = {
      {"access service unreachable",
       "",
       {{"nodes", {node}}},
       closed + "/vpn/api/v4",
       "cannot reach the access service; check the network connection, https_proxy and no_proxy, "
       "and the system's trusted certificates",
       "GetRoutes response failed: "},
      {"access service declines",
       "",
       {{"routes", {{"status", 403}, {"body", "unknown"}}}},
       "",
       "the access service refused " + whom +
           "; check the account name (ssh's user, or User in ~/.ssh/config)",
       "GetRoutes response status 403 Forbidden, body: unknown"},
      {"access service failing",
       "",
       {{"routes", {{"status", 500}, {"body", "down"}}}},
       "",
       "the access service answered with an error; try again later",
       "GetRoutes response status 500 Internal Server Error, body: down"},
      {"no relay offered",
       "",
       {{"nodes", json::array()}},
       "",
       "the access service offered no relay for " + whom,
       "get vpn link ip list is empty."},
      {"ticket refused",
       "",
       {{"nodes", {node}},
        {"tunnel", {{"ip", "127.0.0.1"}, {"port", refusing_->port}}},
        {"knop", {{"status", 200}, {"body", "no"}}}},
       "",
       "the ticket service refused the tunnel's ticket; check that this vexa_cloud is the build "
       "for your site (its ticket key)",
       "VexaKnop StatusCode Error: no"},
      {"no relay answered",
       "",
       {{"nodes", {node}}, {"tunnel", {{"ip", "127.0.0.1"}, {"port", refusing_->port}}}},
       "",
       "no relay answered: cannot connect to the tunnel at 127.0.0.1:" +
           std::to_string(refusing_->port) + ": Connection refused; try again later",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_->useInThisProcess();
    ::unsetenv("XDG_STATE_HOME");
    if (!c.accessURL.empty()) ::setenv("VEXA_TEST_ACCESS_URL", c.accessURL.c_str(), 1);
    services_->setScenario(account_, c.scenario);
    std::filesystem::remove_all(logFolder());

    const Outcome outcome =
        runAsSsh({testing::testProgramPath(), "proxy", account_ + "@" + center_});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "vexa_cloud proxy: " + c.words + kLogged + "\n");

    const std::vector<std::string> logged = linesOf(logFile());
    ASSERT_EQ(logged.size(), 1u);
    const std::regex form(
        "time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d{4} center=(\\S+) "
        "account=(\\S+) route=login reason=\"([^\"]*)\"( detail=\"(.*)\")?");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(logged[0], parts, form)) << logged[0];
    EXPECT_EQ(parts[1], center_);
    EXPECT_EQ(parts[2], account_);
    EXPECT_EQ(base::logfmtValue(c.words), "\"" + parts[3].str() + "\"");
    EXPECT_TRUE(parts[5].str().starts_with(c.detail)) << parts[5];
    EXPECT_EQ(parts[4].matched, !c.detail.empty()) << logged[0];
    EXPECT_EQ(modeOf(logFolder()), 0700u);
    EXPECT_EQ(modeOf(logFile()), 0600u);
  }
  services_->useInThisProcess();
}

// A name not in the catalog gets the names nearest to it.
TEST_F(ProxyBlackBox, AnUnknownCenterGetsTheNearestNames) {
  std::string typo = center_;
  typo.back() = typo.back() == 'x' ? 'y' : 'x';
  const Outcome outcome = runAsSsh({testing::testProgramPath(), "proxy", account_ + "@" + typo});
  EXPECT_EQ(outcome.status, 1);
  const std::string start =
      "vexa_cloud proxy: unknown center '" + typo + "'; the nearest names: " + center_;
  EXPECT_TRUE(outcome.err.starts_with(start)) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with(std::string(kLogged) + "\n")) << outcome.err;
  EXPECT_EQ(asked(), std::vector<std::string>{});
}

// ssh takes the host after the last "@" and lets its user hold one (ssh -l
// a@b, a git URL ssh://x@b@alias/), so the '%r'@CENTER it hands over can
// name a second center inside the user. The proxy takes the center as ssh
// took the host, and a user with an "@" is no account: refused before the
// first request, wherever the "@" points.
TEST_F(ProxyBlackBox, TheCenterFollowsTheLastAtAndAUserHoldingOneIsRefused) {
  std::string other;
  for (const access::cluster& entry : access::getClusters().first) {
    if (base::toLowerAscii(entry.Short) != base::toLowerAscii(center_)) {
      other = entry.Short;
      break;
    }
  }
  ASSERT_FALSE(other.empty());
  const std::vector<std::string> users = {account_ + "@" + other, account_ + "@" + center_,
                                          account_ + "@nowhere", "@" + account_};
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    std::filesystem::remove_all(logFolder());
    const Outcome outcome = runAsSsh({testing::testProgramPath(), "proxy", user + "@" + center_});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "vexa_cloud proxy: the user " + base::quote(user) +
                               " holds \"@\", which no account does; give ssh the account alone "
                               "(its -l, User, or the part before the center)" +
                               kLogged + "\n");
    const std::vector<std::string> logged = linesOf(logFile());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(" center=" + center_ + " "), std::string::npos) << logged[0];
  }
  EXPECT_EQ(asked(), std::vector<std::string>{});
}

// The log is the user's alone, bounded, and written only where it belongs:
// a link planted for it, or for its folder, is never followed. Whatever
// becomes of the log, the line tells the failure.
TEST_F(ProxyBlackBox, TheFailureLogStaysPrivateBoundedAndNeverFollowsALink) {
  namespace fs = std::filesystem;
  const std::string elsewhere = home_.path() + "/elsewhere";
  const std::string old(kFailureLogLimit, 'o');
  struct Case {
    const char* name;
    std::function<void()> before;  // the state the proxy finds
    std::string note;              // how the line ends
    std::function<void()> check;   // what has become of the files
  };
  const std::vector<Case> cases = {
      {"a folder of its own under XDG_STATE_HOME",
       [&] { ::setenv("XDG_STATE_HOME", (home_.path() + "/xdg").c_str(), 1); },
       " (logged in ~/xdg/vexa_cloud/proxy.log)",
       [&] {
         EXPECT_EQ(linesOf(home_.path() + "/xdg/vexa_cloud/proxy.log").size(), 1u);
         EXPECT_FALSE(fs::exists(logFolder()));
       }},
      {"loose modes are tightened",
       [&] {
         fs::create_directories(logFolder());
         ::chmod(logFolder().c_str(), 0755);
         std::ofstream(logFile()) << "earlier\n";
         ::chmod(logFile().c_str(), 0644);
       },
       kLogged,
       [&] {
         EXPECT_EQ(modeOf(logFolder()), 0700u);
         EXPECT_EQ(modeOf(logFile()), 0600u);
         EXPECT_EQ(linesOf(logFile()).size(), 2u);
       }},
      {"a full log is turned over",
       [&] {
         fs::create_directories(logFolder());
         std::ofstream(logFile()) << old;
       },
       kLogged,
       [&] {
         EXPECT_EQ(linesOf(logFolder() + "/proxy.log.1"), std::vector<std::string>{old});
         EXPECT_EQ(linesOf(logFile()).size(), 1u);
       }},
      {"a link in the log's place",
       [&] {
         fs::create_directories(logFolder());
         std::ofstream(elsewhere) << "untouched\n";
         fs::create_symlink(elsewhere, logFile());
       },
       " (not logged: " + logFile() + " is a link)",
       [&] { EXPECT_EQ(linesOf(elsewhere), std::vector<std::string>{"untouched"}); }},
      {"a link in the folder's place",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(home_.path() + "/.local/state");
         fs::create_directory_symlink(elsewhere, logFolder());
       },
       " (not logged: " + logFolder() + " is a link, not a folder of its own)",
       [&] { EXPECT_TRUE(fs::is_empty(elsewhere)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("XDG_STATE_HOME");
    fs::remove_all(home_.path() + "/.local");
    fs::remove_all(home_.path() + "/xdg");
    fs::remove_all(elsewhere);
    services_->setScenario(account_, json{{"routes", {{"status", 500}, {"body", "down"}}}});
    c.before();
    const Outcome outcome =
        runAsSsh({testing::testProgramPath(), "proxy", account_ + "@" + center_});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "vexa_cloud proxy: the access service answered with an error; try again later" +
                  c.note + "\n");
    c.check();
  }
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace vexa::bridge
