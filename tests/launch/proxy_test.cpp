#include "launch/proxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "access/catalog.h"
#include "access/loopback_sockets.h"
#include "base/logger.h"
#include "base/unique_fd.h"
#include "support/run_program.h"
#include "support/test_services.h"

extern char** environ;

namespace vexa::launch {
namespace {

using base::UniqueFd;
using nlohmann::json;

// The reason comes from a line our own logger wrote, so the table starts
// from the messages, not from hand-written lines.
TEST(ProxyFailureLine, TakesTheReasonOfALogLineAndKeepsItOnOneLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'nowhere' is not found in centers.", "'nowhere' is not found in centers."},
      {"plain", "plain"},
      {"GetRoutes response status 500 Internal Server Error, body: \"down\"",
       "GetRoutes response status 500 Internal Server Error, body: \"down\""},
      // A trailing line break is dropped, inner ones stay written out.
      {"getVpnInfo Syntax error at byte offset 2\n", "getVpnInfo Syntax error at byte offset 2"},
      {"first\nsecond", "first\\nsecond"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [message, reason] : cases) {
    std::string line;
    base::Logger logger([&line](std::string_view written) { line = written; });
    logger.Msg(message);
    EXPECT_EQ(reasonOfLogLine(line), reason) << line;
    logger.Error(message);
    EXPECT_EQ(reasonOfLogLine(line), reason) << line;
  }
}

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
class ProxyBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = &testing::TestServices::shared();
    services_->useInThisProcess();
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv(kQuietVariable);
    account_ = testing::TestServices::uniqueAccount("proxy");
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
    return "vexa_cloud proxy: cannot connect to the tunnel at 127.0.0.1:" +
           std::to_string(refusing_->port) + ": Connection refused\n";
  }

  const testing::TestServices* services_ = nullptr;
  testing::TempDir home_;
  std::string account_;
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
       "output, and standard output is no Unix socket\n",
       {}},
      {"standard input hung up",
       {"proxy"},
       true,
       Output::Pipe,
       "vexa_cloud proxy: ssh has gone: it hung up the proxy's standard input\n",
       {}},
      {"standard output without its reader",
       {"proxy"},
       false,
       Output::PipeWithoutReader,
       "vexa_cloud proxy: ssh has gone: it hung up the proxy's standard output\n",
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
    auto [errors, errorWriter] = makePipe();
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
    ASSERT_TRUE(input && errors && output);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, output.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errorWriter.get(), 2);
    std::vector<std::string> words = arguments(c.flags);
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t proxy = -1;
    const int spawned = ::posix_spawn(&proxy, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    errorWriter = UniqueFd();
    std::string err;
    readUntil(errors.get(), err, std::string(1, '\0'));  // to its end: no NUL is written
    int status = 0;
    ASSERT_EQ(::waitpid(proxy, &status, 0), proxy);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, c.line.empty() ? refusedLine() : c.line);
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
      line = "vexa_cloud proxy: ssh has gone: it hung up the proxy's standard input\r\n";
    } else {
      ASSERT_EQ(::write(releaseWriter.get(), "x", 1), 1);
      std::string note;
      ASSERT_TRUE(readUntil(reaped.get(), note, "\1"));
      line = "vexa_cloud proxy: ssh has gone: the proxy's parent has ended\r\n";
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

}  // namespace
}  // namespace vexa::launch
