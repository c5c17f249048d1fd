// The launchers as the user meets them: the test program against the local
// access service and knop endpoint, with stand-in tools on a private PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "access/catalog.h"
#include "base/logger.h"
#include "base/text.h"
#include "launch/launch_sequence.h"
#include "launch/scp.h"
#include "launch/ssh_config.h"
#include "launch/sshfs.h"
#include "launch/stub_tools.h"
#include "support/counting_name_service.h"
#include "support/services_test.h"

namespace vexa::launch {
namespace {

using nlohmann::json;
using testing::StubTools;
using vexa::testing::ProgramRun;
using vexa::testing::runProgram;
using vexa::testing::TempDir;

const std::vector<std::string> kTools = {"ssh", "scp", "sftp", "sshfs", "rsync"};
const std::string kTunnelIP = "192.0.2.7";

// A catalog entry whose display name differs from what the user types, so
// that the query shows which of the two was sent.
struct Center {
  std::string typed;        // the short name in upper case
  std::string displayName;  // what the access service must receive
};
Center pickCenter() {
  auto [list, error] = access::getClusters();
  for (const access::cluster& entry : list) {
    if (base::toLowerAscii(entry.Name) != entry.Short) {
      std::string typed = entry.Short;
      std::transform(typed.begin(), typed.end(), typed.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      return {typed, entry.Name};
    }
  }
  ADD_FAILURE() << "no catalog entry with a display name of its own";
  return {};
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// "caller=FILE:LINE KEY=VALUE" with VALUE written as the logger writes it.
::testing::AssertionResult isLogLine(const std::string& line, const std::string& key,
                                     const std::string& value) {
  std::regex form("caller=[a-z_]+\\.cpp:[0-9]+ " + key + "=(.*)");
  std::smatch match;
  if (!std::regex_match(line, match, form))
    return ::testing::AssertionFailure() << "not a " << key << " log line: " << line;
  if (match[1] != base::logfmtValue(value))
    return ::testing::AssertionFailure()
           << "logged " << match[1] << ", expected " << base::logfmtValue(value);
  return ::testing::AssertionSuccess();
}

std::vector<json> entriesOf(const json& log, const std::string& service) {
  std::vector<json> out;
  for (const json& entry : log)
    if (entry.value("service", "") == service) out.push_back(entry);
  return out;
}

class LauncherBlackBox : public vexa::testing::ServicesTest {
 protected:
  LauncherBlackBox() : ServicesTest("launch") {}

  void SetUp() override {
    ServicesTest::SetUp();
    key_ = home_.write("keys/id", "key", 0600);
    center_ = pickCenter();
    useTunnel("127.0.0.1", kTunnelIP, json::object());
  }

  // One relay node on `nodeIP` (it answers: the service listens there) that
  // hands out a tunnel to `tunnelIP`, port 2222.
  void useTunnel(const std::string& nodeIP, const std::string& tunnelIP, const json& knop) {
    json scenario = {
        {"nodes", {{{"ip", nodeIP}, {"port", services_->accessPort()}}}},
        {"tunnel", {{"ip", tunnelIP}, {"port", 2222}}},
    };
    if (!knop.empty()) scenario["knop"] = knop;
    services_->setScenario(account_, scenario);
  }

  // Replaces {A} (account), {C} (typed center), {KEY} and {IP} in `word`.
  std::string expand(const std::string& word, const std::string& ip = kTunnelIP) const {
    std::string out = replaceAll(word, "{A}", account_);
    out = replaceAll(out, "{C}", center_.typed);
    out = replaceAll(out, "{KEY}", key_);
    return replaceAll(out, "{IP}", ip);
  }
  std::vector<std::string> expand(const std::vector<std::string>& words,
                                  const std::string& ip = kTunnelIP) const {
    std::vector<std::string> out;
    for (const std::string& word : words)
      out.push_back(expand(word, ip));
    return out;
  }

  vexa::testing::RunOptions runOptions(const StubTools& stubs,
                                       const std::map<std::string, std::string>& extraEnv) const {
    vexa::testing::RunOptions options = services_->runOptions();
    options.setEnv["PATH"] = stubs.binDir();
    options.setEnv["HOME"] = home_.path();
    options.setEnv["STUB_ARGV_DIR"] = stubs.recordDir();
    for (const char* name : {"STUB_EXIT", "STUB_SIGNAL", "STUB_FAIL_RUNS"})
      options.unsetEnv.push_back(name);
    for (const auto& [name, value] : extraEnv)
      options.setEnv[name] = value;
    options.cwd = home_.path();
    return options;
  }

  ProgramRun run(const StubTools& stubs, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extraEnv = {}) const {
    return runProgram(vexa::testing::testProgramPath(), expand(args), runOptions(stubs, extraEnv));
  }

  // The same with `names` as the program's only name service.
  ProgramRun runWithNames(const vexa::testing::CountingNameService& names, const StubTools& stubs,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extraEnv) const {
    std::vector<std::string> command = {vexa::testing::testProgramPath()};
    for (const std::string& word : expand(args))
      command.push_back(word);
    return runProgram("/usr/bin/unshare", names.wrapped(command), runOptions(stubs, extraEnv));
  }

  json requestLog() const { return services_->requestLog(account_); }

  TempDir home_;
  std::string key_;
  Center center_;
};

const std::string kRemoteShell =
    "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes";

TEST_F(LauncherBlackBox, StartsEachToolWithItsArgumentVector) {
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    std::string operate;
    bool ipv6;
    std::vector<std::string> vector;
  };
  const std::vector<std::string> common = {"-o", "StrictHostKeyChecking=no",
                                           "-o", "UserKnownHostsFile=/dev/null",
                                           "-o", "IdentitiesOnly=yes"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), common.begin(), common.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<Case> cases = {
      {{"ssh", "-i", "{KEY}", "{A}@{C}", "--", "ls", "-l", "/tmp"},
       "ssh",
       "putty",
       false,
       with({}, {"{A}@{IP}", "-p", "2222", "-i", "{KEY}", "ls", "-l", "/tmp"})},
      {{"--debug", "ssh", "-X", "-i", "{KEY}", "{A}@{C}"},
       "ssh",
       "putty",
       false,
       with({}, {"{A}@{IP}", "-p", "2222", "-i", "{KEY}", "-X", "-vvv"})},
      {{"ssh", "-6", "-i", "{KEY}", "{A}@{C}"},
       "ssh",
       "putty",
       true,
       with({}, {"{A}@{IP}", "-p", "2222", "-i", "{KEY}"})},
      {{"scp", "-i", "{KEY}", "file1", "file 2", "{A}@{C}:/home/u/"},
       "scp",
       "WinScp",
       false,
       with({"-C", "-r"}, {"-i", "{KEY}", "-P", "2222", "file1", "file 2", "{A}@{IP}:/home/u/"})},
      {{"scp", "-D", "-i", "{KEY}", "{A}@{C}:/home/u/f", "/data"},
       "scp",
       "WinScp",
       false,
       with({"-C", "-r"}, {"-vvv", "-i", "{KEY}", "-P", "2222", "{A}@{IP}:/home/u/f", "/data"})},
      {{"scp", "-6", "-i", "{KEY}", "f", "{A}@{C}:/p"},
       "scp",
       "WinScp",
       true,
       with({"-C", "-r"}, {"-i", "{KEY}", "-P", "2222", "f", "{A}@[{IP}]:/p"})},
      {{"sftp", "-i", "{KEY}", "-b", "cmds.txt", "{A}@{C}:/data"},
       "sftp",
       "putty",
       false,
       with({}, {"-P", "2222", "-b", "cmds.txt", "-i", "{KEY}", "{A}@{IP}:/data"})},
      {{"sftp", "-D", "-i", "{KEY}", "{A}@{C}", "ignored@x"},
       "sftp",
       "putty",
       false,
       with({}, {"-P", "2222", "-i", "{KEY}", "-vvv", "{A}@{IP}:"})},
      {{"sftp", "-6", "-i", "{KEY}", "{A}@{C}:/a:b"},
       "sftp",
       "putty",
       true,
       with({}, {"-P", "2222", "-i", "{KEY}", "{A}@[{IP}]:/a"})},
      {{"sshfs", "-i", "{KEY}", "{A}@{C}:/home/u", "/mnt/c"},
       "sshfs",
       "WinScp",
       false,
       with({"-C"}, {"-o", "IdentityFile={KEY}", "-p", "2222", "{A}@{IP}:/home/u", "/mnt/c"})},
      {{"sshfs", "-D", "-6", "-i", "{KEY}", "{A}@{C}:/home/u", "/mnt/c"},
       "sshfs",
       "WinScp",
       true,
       with({"-C"},
            {"-vvv", "-o", "IdentityFile={KEY}", "-p", "2222", "{A}@[{IP}]:/home/u", "/mnt/c"})},
      {{"rsync", "-i", "{KEY}", "a b", "it's", "{A}@{C}:/home/u"},
       "rsync",
       "WinScp",
       false,
       {"-aP", "-e", kRemoteShell + " -i {KEY} -p 2222", "a b", "it's", "{A}@{IP}:/home/u"}},
      {{"rsync", "-D", "-6", "-z", "--dry-run", "--delete", "--update", "--timeout", "30",
        "--exclude", "*.o", "-i", "{KEY}", "{A}@{C}:/home/u/$(x)", "dest;rm"},
       "rsync",
       "WinScp",
       true,
       {"-aP", "--dry-run", "-z", "--delete", "--update", "-vvv", "--timeout=30", "--exclude=*.o",
        "-e", kRemoteShell + " -6 -vvv -i {KEY} -p 2222", "{A}@[{IP}]:/home/u/$(x)", "dest;rm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    std::string tunnelIP = c.ipv6 ? "::1" : kTunnelIP;
    useTunnel(c.ipv6 ? "::1" : "127.0.0.1", tunnelIP, json::object());
    StubTools stubs(kTools);

    ProgramRun result = run(stubs, c.args);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "");

    std::vector<std::string> expected = {stubs.binDir() + "/" + c.tool};
    for (const std::string& word : expand(c.vector, tunnelIP))
      expected.push_back(word);
    EXPECT_EQ(stubs.argv(c.tool), expected);
    EXPECT_EQ(stubs.calls(c.tool), 1);

    json log = requestLog();
    std::vector<json> routes = entriesOf(log, "routes");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0]["center"], center_.displayName);
    EXPECT_EQ(routes[0]["operate"], c.operate);
    EXPECT_EQ(routes[0]["account"], account_);
    std::vector<json> knops = entriesOf(log, "knop");
    ASSERT_EQ(knops.size(), 1u);
    EXPECT_EQ(knops[0]["status"], 201);
  }
}

// Each endpoint's name is looked up once a launch, as it starts, and every
// connection to it takes that answer: the HTTPS client looks up nothing
// again, nor does the ticket's early connection. The certificate is still
// checked against the name, a failed lookup reads as the client's own
// failure, and through a proxy the access service's name is the proxy's to
// look up.
TEST_F(LauncherBlackBox, EachEndpointNameIsLookedUpOncePerLaunch) {
  const vexa::testing::CountingNameService names(
      {{"services.vexa.test", "127.0.0.1"},
       {"knop.vexa.test", "127.0.0.1"},
       {"unnamed.vexa.test", "127.0.0.1"}},  // the services, under a name their certificate lacks
      {"silent.vexa.test"});
  if (!names.unavailable().empty()) GTEST_SKIP() << names.unavailable();
  struct Case {
    std::string access;   // the access service's host name
    std::string knop;     // the knop endpoint's
    bool proxy;           // https_proxy names the services' proxy
    std::string failure;  // a pattern of the launch's one log message; empty: it goes ahead
    int accessLookups;
    int knopLookups;  // -1: not asked about
  };
  const std::vector<Case> cases = {
      {"services.vexa.test", "knop.vexa.test", false, "", 1, 1},
      {"services.vexa.test", "services.vexa.test", false, "", 1, -1},
      {"missing.vexa.test", "knop.vexa.test", false,
       "GetRoutes response failed: Could not resolve host: missing\\.vexa\\.test", 1, -1},
      // libcurl's own lookup of a name that gets no answer ends the request
      // at the stall limit with c-ares (the static build), at the deadline
      // with the threaded resolver: so does the wait for the lookup at start-up.
      {"silent.vexa.test", "knop.vexa.test", false,
       "GetRoutes response failed: (nothing received for " +
           std::to_string(VEXA_TEST_HTTP_STALL_SECONDS) + "|no complete answer within " +
           std::to_string(VEXA_TEST_HTTP_DEADLINE_SECONDS) + ") seconds",
       1, -1},
      {"unnamed.vexa.test", "knop.vexa.test", false,
       "GetRoutes response failed: .*certificate.*'unnamed\\.vexa\\.test'.*", 1, -1},
      {"services.vexa.test", "knop.vexa.test", true, "", 0, 1},
  };
  const auto named = [](std::string url, const std::string& host) {
    return replaceAll(std::move(url), "//127.0.0.1:", "//" + host + ":");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access + " " + c.knop + (c.proxy ? " through the proxy" : ""));
    useTunnel("127.0.0.1", kTunnelIP, json::object());
    const std::string proxyUser = account_ + "-proxy";
    services_->setScenario(proxyUser, json::object());
    std::map<std::string, std::string> env = {
        {"VEXA_TEST_ACCESS_URL", named(services_->accessBaseURL(), c.access)},
        {"VEXA_TEST_KNOP_URL", named(services_->knopURL(), c.knop)}};
    if (c.proxy) env["https_proxy"] = services_->proxyURL(proxyUser);
    const int accessBefore = names.lookupsOf(c.access);
    const int knopBefore = names.lookupsOf(c.knop);
    StubTools stubs(kTools);

    const ProgramRun result = runWithNames(names, stubs, {"ssh", "-i", "{KEY}", "{A}@{C}"}, env);
    if (c.failure.empty()) {
      EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
      EXPECT_TRUE(stubs.argv("ssh"));
      EXPECT_EQ(entriesOf(requestLog(), "knop").size(), 1u);
    } else {
      EXPECT_EQ(result.exitCode, 1);
      const std::vector<std::string> out = lines(result.out);
      ASSERT_EQ(out.size(), 1u) << result.out << result.err;
      EXPECT_TRUE(std::regex_match(
          out[0], std::regex("caller=[a-z_]+\\.cpp:[0-9]+ msg=\"" + c.failure + "\"")))
          << out[0];
      EXPECT_FALSE(stubs.argv("ssh"));
    }
    EXPECT_EQ(names.lookupsOf(c.access) - accessBefore, c.accessLookups);
    if (c.knopLookups >= 0) {
      EXPECT_EQ(names.lookupsOf(c.knop) - knopBefore, c.knopLookups);
    }
    // The proxy was asked for the service by its name.
    const json tunnels = services_->requestLog(proxyUser);
    EXPECT_EQ(tunnels.empty(), !c.proxy) << tunnels.dump();
    for (const json& tunnel : tunnels)
      EXPECT_EQ(tunnel["target"], c.access + ":" + std::to_string(services_->accessPort()));
  }
}

TEST_F(LauncherBlackBox, AnUnknownCenterShowsTheCatalogAndContactsNothing) {
  const std::vector<std::vector<std::string>> commands = {
      {"ssh", "-i", "{KEY}", "{A}@NoSuchCenter"},
      {"scp", "-i", "{KEY}", "f", "{A}@NoSuchCenter:/p"},
      {"sftp", "-i", "{KEY}", "{A}@NoSuchCenter"},
      {"sshfs", "-i", "{KEY}", "{A}@NoSuchCenter:/p", "/mnt"},
      {"rsync", "-i", "{KEY}", "f", "{A}@NoSuchCenter:/p"},
  };
  auto [list, error] = access::getClusters();
  std::string table =
      "please input supercomputing center name:\n" + access::showCenterList(list) + "\n";
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    StubTools stubs(kTools);
    ProgramRun result = run(stubs, args);
    EXPECT_EQ(result.exitCode, 1);
    size_t firstLineEnd = result.out.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos) << result.out;
    EXPECT_TRUE(isLogLine(result.out.substr(0, firstLineEnd), "msg",
                          "'NoSuchCenter' is not found in centers."));
    EXPECT_EQ(result.out.substr(firstLineEnd + 1), table);
    EXPECT_EQ(requestLog().size(), 0u);
    EXPECT_FALSE(stubs.argv(args[0]));
  }
}

TEST_F(LauncherBlackBox, AKnopAnswerOtherThan201StopsTheLaunch) {
  const std::vector<std::vector<std::string>> commands = {
      {"ssh", "-i", "{KEY}", "{A}@{C}"},           {"scp", "-i", "{KEY}", "f", "{A}@{C}:/p"},
      {"sftp", "-i", "{KEY}", "{A}@{C}"},          {"sshfs", "-i", "{KEY}", "{A}@{C}:/p", "/mnt"},
      {"rsync", "-i", "{KEY}", "f", "{A}@{C}:/p"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    useTunnel("127.0.0.1", kTunnelIP, {{"status", 200}, {"body", "not now"}});
    StubTools stubs(kTools);
    ProgramRun result = run(stubs, args);
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> out = lines(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_TRUE(isLogLine(out[0], "msg", "VexaKnop StatusCode Error: not now"));
    for (const std::string& tool : kTools)
      EXPECT_FALSE(stubs.argv(tool)) << tool;
    std::vector<json> knops = entriesOf(requestLog(), "knop");
    ASSERT_EQ(knops.size(), 1u);
    EXPECT_EQ(knops[0]["status"], 200);
  }
}

// A knop endpoint that sends the ticket on to another server does not let
// that server's answer decide.
TEST_F(LauncherBlackBox, ARedirectOfTheTicketStopsTheLaunch) {
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(services_->accessPort()) +
                                "/_static/" + account_ + "/accept";
  json scenario = {
      {"nodes", {{{"ip", "127.0.0.1"}, {"port", services_->accessPort()}}}},
      {"tunnel", {{"ip", kTunnelIP}, {"port", 2222}}},
      {"knop", {{"status", 307}, {"body", "moved"}, {"headers", {{"Location", elsewhere}}}}},
      {"static", {{"accept", {{"status", 201}}}}},
  };
  services_->setScenario(account_, scenario);
  StubTools stubs(kTools);
  ProgramRun result = run(stubs, {"ssh", "-i", "{KEY}", "{A}@{C}"});
  EXPECT_EQ(result.exitCode, 1);
  std::vector<std::string> out = lines(result.out);
  ASSERT_EQ(out.size(), 1u) << result.out;
  EXPECT_TRUE(isLogLine(out[0], "msg", "VexaKnop StatusCode Error: moved"));
  EXPECT_FALSE(stubs.argv("ssh"));
  EXPECT_TRUE(entriesOf(requestLog(), "static").empty());
}

TEST_F(LauncherBlackBox, SshfsRefusesAnUploadAfterTheTunnelQuery) {
  StubTools stubs(kTools);
  ProgramRun result = run(stubs, {"sshfs", "-i", "{KEY}", "/mnt/c", "{A}@{C}:/home/u"});
  EXPECT_EQ(result.exitCode, 1);
  std::vector<std::string> out = lines(result.out);
  ASSERT_EQ(out.size(), 1u) << result.out;
  EXPECT_TRUE(isLogLine(out[0], "err", sshfsSyntaxError));
  json log = requestLog();
  EXPECT_EQ(entriesOf(log, "routes").size(), 1u);
  EXPECT_EQ(entriesOf(log, "tunnel").size(), 1u);
  EXPECT_EQ(entriesOf(log, "knop").size(), 0u);
  EXPECT_FALSE(stubs.argv("sshfs"));
}

TEST_F(LauncherBlackBox, RsyncIsRestartedUntilARunSucceeds) {
  StubTools stubs(kTools);
  ProgramRun result = run(stubs, {"rsync", "-i", "{KEY}", "f", "{A}@{C}:/p"},
                          {{"STUB_FAIL_RUNS", "2"}, {"STUB_EXIT", "23"}});
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> out = lines(result.out);
  ASSERT_EQ(out.size(), 4u) << result.out;
  std::regex restart(
      R"(caller=[a-z_]+\.cpp:[0-9]+ msg="rsync restart at: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+ m=\+\d+\.\d{9}")");
  for (int i : {0, 2}) {
    EXPECT_TRUE(isLogLine(out[i], "msg", "exit status 23"));
    EXPECT_TRUE(std::regex_match(out[i + 1], restart)) << out[i + 1];
  }
  EXPECT_EQ(stubs.calls("rsync"), 3);
  json log = requestLog();
  EXPECT_EQ(entriesOf(log, "routes").size(), 1u);
  EXPECT_EQ(entriesOf(log, "tunnel").size(), 1u);
  EXPECT_EQ(entriesOf(log, "knop").size(), 1u);
}

TEST_F(LauncherBlackBox, RsyncIsNotRestartedWhereARestartCannotHelp) {
  struct Case {
    std::string exitStatus;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"127", 127, "rsync not restarted: the shell or rsync cannot be found"},
      {"126", 126, "rsync not restarted: the shell or rsync cannot be started"},
      {"1", 1, "rsync not restarted: rsync refused its command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitStatus);
    StubTools stubs(kTools);
    ProgramRun result =
        run(stubs, {"rsync", "-i", "{KEY}", "f", "{A}@{C}:/p"}, {{"STUB_EXIT", c.exitStatus}});
    EXPECT_EQ(result.exitCode, c.status);
    std::vector<std::string> out = lines(result.out);
    ASSERT_EQ(out.size(), 2u) << result.out;
    EXPECT_TRUE(isLogLine(out[0], "msg", "exit status " + c.exitStatus)) << out[0];
    EXPECT_TRUE(isLogLine(out[1], "msg", c.reason)) << out[1];
    EXPECT_EQ(stubs.calls("rsync"), 1);
  }
}

TEST_F(LauncherBlackBox, TheToolsEndIsTheProgramsStatus) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string replacement;  // content of a replacement "ssh", "-" for none at all
    int status;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"success", {}, "", 0, {}},
      {"exit 3", {{"STUB_EXIT", "3"}}, "", 3, {"exit status 3"}},
      {"exit 255", {{"STUB_EXIT", "255"}}, "", 255, {"exit status 255"}},
      {"terminated", {{"STUB_SIGNAL", "TERM"}}, "", 143, {"signal: terminated"}},
      {"missing",
       {},
       "-",
       127,
       {"\"ssh\": executable file not found in $PATH", "cannot start \"ssh\": no program path"}},
      {"not a program",
       {},
       "no program here\n",
       126,
       {"cannot start {BIN}/ssh: Exec format error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubTools stubs(c.replacement.empty() ? kTools : std::vector<std::string>{});
    if (!c.replacement.empty() && c.replacement != "-")
      stubs.addProgram("ssh", c.replacement, 0755);
    ProgramRun result = run(stubs, {"ssh", "-i", "{KEY}", "{A}@{C}"}, c.env);
    EXPECT_EQ(result.exitCode, c.status);
    std::vector<std::string> out = lines(result.out);
    ASSERT_EQ(out.size(), c.messages.size()) << result.out;
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_TRUE(isLogLine(out[i], "msg", replaceAll(c.messages[i], "{BIN}", stubs.binDir())));
  }
}

// A tool that is not on the search path is found missing before anything
// goes over the network: no route or tunnel is asked for and no ticket is
// spent on a launch that cannot start. What is said, and the status, are
// those of a start that finds no program. rsync runs through the shell, so
// both must be there.
TEST_F(LauncherBlackBox, AToolMissingFromThePathSpendsNothing) {
  const std::string notFound = "\": executable file not found in $PATH";
  const std::string notRestarted = "rsync not restarted: the shell or rsync cannot be found";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present;  // on the search path
    bool shell;                        // "sh" on the search path
    std::vector<std::string> messages;
  };
  auto noProgram = [&](const std::string& tool) {
    return std::vector<std::string>{"\"" + tool + notFound,
                                    "cannot start \"" + tool + "\": no program path"};
  };
  const std::vector<Case> cases = {
      {{"ssh", "-i", "{KEY}", "{A}@{C}"}, {}, true, noProgram("ssh")},
      {{"scp", "-i", "{KEY}", "f", "{A}@{C}:/p"}, {"ssh"}, true, noProgram("scp")},
      {{"sftp", "-i", "{KEY}", "{A}@{C}:/p"}, {"ssh"}, true, noProgram("sftp")},
      {{"sshfs", "-i", "{KEY}", "{A}@{C}:/p", "/mnt"}, {"ssh"}, true, noProgram("sshfs")},
      // An upload, which sshfs refuses only once the tunnel is known.
      {{"sshfs", "-i", "{KEY}", "/mnt", "{A}@{C}:/p"}, {"ssh"}, true, noProgram("sshfs")},
      {{"rsync", "-i", "{KEY}", "f", "{A}@{C}:/p"},
       {"ssh"},
       true,
       {"\"rsync" + notFound, notRestarted}},
      {{"rsync", "-i", "{KEY}", "f", "{A}@{C}:/p"},
       {"ssh", "rsync"},
       false,
       {"\"sh" + notFound, notRestarted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::join(c.args, " ") + (c.shell ? "" : " (no shell)"));
    useTunnel("127.0.0.1", kTunnelIP, json::object());  // and an empty request log
    StubTools stubs(c.present);
    if (!c.shell) std::filesystem::remove(stubs.binDir() + "/sh");
    ProgramRun result = run(stubs, c.args);
    EXPECT_EQ(result.exitCode, 127) << result.out << result.err;
    std::vector<std::string> out = lines(result.out);
    EXPECT_EQ(out.size(), c.messages.size()) << result.out;
    for (size_t i = 0; i < std::min(out.size(), c.messages.size()); ++i)
      EXPECT_TRUE(isLogLine(out[i], "msg", c.messages[i]));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(requestLog().size(), 0u);
    for (const std::string& tool : c.present)
      EXPECT_FALSE(stubs.argv(tool)) << tool;
  }
}

// Started with standard input and output closed, the program must not take
// descriptors it opens itself for them: the tool finds /dev/null there, and
// the relay prompt finds no input at all and ends at once.
TEST_F(LauncherBlackBox, ClosedStandardDescriptorsAreNotTakenForItsOwn) {
  json scenario = {
      {"nodes",
       {{{"ip", "127.0.0.1"}, {"port", services_->accessPort()}},
        {{"ip", "127.0.0.1"}, {"port", services_->knopPort()}}}},
      {"tunnel", {{"ip", kTunnelIP}, {"port", 2222}}},
  };
  services_->setScenario(account_, scenario);
  TempDir bin;
  const std::string report = bin.path() + "/descriptors";
  // The tool writes down what its standard input and output are.
  bin.write("ssh",
            "#!/bin/sh\nexec " VEXA_TEST_PYTHON
            " -c 'import os, sys\n"
            "def what(fd):\n"
            "    try:\n"
            "        return os.readlink(\"/proc/self/fd/%d\" % fd)\n"
            "    except OSError:\n"
            "        return \"closed\"\n"
            "open(sys.argv[1], \"w\").write(what(0) + \" \" + what(1))' \"$REPORT\"\n",
            0755);
  struct Case {
    std::string select;
    int status;
    std::string toolSaw;  // "" when no tool may start
  };
  for (const Case& c : {Case{"", 0, "/dev/null /dev/null"}, Case{"--select", 1, ""}}) {
    SCOPED_TRACE(c.select);
    ::unlink(report.c_str());
    vexa::testing::RunOptions options = services_->runOptions();
    options.setEnv["PATH"] = bin.path() + ":/usr/bin:/bin";
    options.setEnv["HOME"] = home_.path();
    options.setEnv["REPORT"] = report;
    options.timeoutSeconds = 30;
    ProgramRun result =
        runProgram("/bin/sh",
                   {"-c", "exec \"$0\" " + c.select + " ssh -i \"$1\" \"$2\" <&- >&-",
                    vexa::testing::testProgramPath(), key_, expand("{A}@{C}")},
                   options);
    EXPECT_EQ(result.exitCode, c.status) << result.err;
    std::ifstream seen(report);
    std::string toolSaw((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
    EXPECT_EQ(toolSaw, c.toolSaw);
  }
}

const std::string kSshSyntax =
    "Syntext error, please check your input user name and centername.\neg: vexa_cloud ssh "
    "user1@cs\n";
const std::string kSftpSyntax =
    "Syntext error, please check your input user name and centername.\neg: vexa_cloud sftp "
    "user1@cs\n";

TEST_F(LauncherBlackBox, LocalNamesThatLookLikeOptionsReachTheToolAsFiles) {
  const std::string hostile = "-oProxyCommand=touch x";
  const std::string rsh = "--rsh=sh -c 'touch x'";
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    std::vector<std::string> operands;  // the vector's tail
  };
  const std::vector<Case> cases = {
      {{"scp", "-i", "{KEY}", "--", hostile, "plain", "{A}@{C}:/d"},
       "scp",
       {"./" + hostile, "plain", "{A}@{IP}:/d"}},
      {{"scp", "-i", "{KEY}", "--", "{A}@{C}:/f", "-"}, "scp", {"{A}@{IP}:/f", "./-"}},
      {{"sftp", "-i", "{KEY}", "{A}@{C}:/d"}, "sftp", {"{A}@{IP}:/d"}},
      {{"sshfs", "-i", "{KEY}", "--", "{A}@{C}:/d", "-ossh_command=touch x"},
       "sshfs",
       {"{A}@{IP}:/d", "./-ossh_command=touch x"}},
      {{"rsync", "-i", "{KEY}", "--", rsh, "{A}@{C}:/d"}, "rsync", {"./" + rsh, "{A}@{IP}:/d"}},
      {{"rsync", "-i", "{KEY}", "--", "{A}@{C}:/d", "--server"},
       "rsync",
       {"{A}@{IP}:/d", "./--server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    StubTools stubs(kTools);
    ProgramRun result = run(stubs, c.args);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    std::vector<std::string> argv = stubs.argv(c.tool).value_or(std::vector<std::string>{});
    std::vector<std::string> expected = expand(c.operands);
    ASSERT_GE(argv.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(argv.end() - static_cast<long>(expected.size()), argv.end()),
              expected);
  }
}

TEST_F(LauncherBlackBox, AnIPv6TunnelIsBracketedWithoutTheFlag) {
  const std::string tunnelIP = "2001:db8::1";
  useTunnel("127.0.0.1", tunnelIP, json::object());
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    std::string operand;
  };
  const std::vector<Case> cases = {
      {{"scp", "-i", "{KEY}", "f", "{A}@{C}:/p"}, "scp", "{A}@[{IP}]:/p"},
      {{"sftp", "-i", "{KEY}", "{A}@{C}:/p"}, "sftp", "{A}@[{IP}]:/p"},
      {{"sshfs", "-i", "{KEY}", "{A}@{C}:/p", "/mnt/c"}, "sshfs", "{A}@[{IP}]:/p"},
      {{"rsync", "-i", "{KEY}", "f", "{A}@{C}:/p"}, "rsync", "{A}@[{IP}]:/p"},
      // ssh reads user@host, which needs no brackets.
      {{"ssh", "-i", "{KEY}", "{A}@{C}"}, "ssh", "{A}@{IP}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    StubTools stubs(kTools);
    ProgramRun result = run(stubs, c.args);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    std::vector<std::string> argv = stubs.argv(c.tool).value_or(std::vector<std::string>{});
    EXPECT_NE(std::find(argv.begin(), argv.end(), expand(c.operand, tunnelIP)), argv.end())
        << base::join(argv, " ");
  }
}

TEST_F(LauncherBlackBox, SyntaxErrorsEndBeforeAnythingIsContacted) {
  const std::string rsyncOut =
      "eg. download file:\n vexa_cloud rsync user@center:/home/file1 file2 \n"
      "eg. upload file:\n vexa_cloud rsync file1 user@center:/home/file2 \n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string after;  // what follows the log line
  };
  const std::vector<Case> cases = {
      {{"scp", "-i", "{KEY}", "{A}@{C}:/home/u"}, scpSyntaxError, ""},
      {{"scp", "-i", "{KEY}", "a", "b"}, scpSyntaxError, ""},
      {{"sshfs", "-i", "{KEY}", "{A}@{C}:/a:b", "/mnt"}, sshfsSyntaxError, ""},
      {{"rsync", "-i", "{KEY}", "{A}@{C}:/home/u"},
       "Syntax error: user, center or file is empty.",
       rsyncOut},
      {{"rsync", "-i", "{KEY}", "{A}@:/p", "dest"},
       "Syntax error: user, center or file is empty.",
       rsyncOut},
      // An account that would reach the tool as an option.
      {{"ssh", "-i", "{KEY}", "--", "-oProxyCommand=touch x@{C}"}, kSshSyntax, ""},
      {{"sftp", "-i", "{KEY}", "--", "-oProxyCommand=touch x@{C}:/p"}, kSftpSyntax, ""},
      {{"scp", "-i", "{KEY}", "--", "f", "-oProxyCommand=x@{C}:/p"}, scpSyntaxError, ""},
      {{"sshfs", "-i", "{KEY}", "--", "-oProxyCommand=x@{C}:/p", "/mnt"}, sshfsSyntaxError, ""},
      {{"rsync", "-i", "{KEY}", "--", "-x@{C}:/p", "dest"},
       "Syntax error: user, center or file is empty.",
       rsyncOut},
      // A download has one local target; another operand is not dropped.
      {{"scp", "-i", "{KEY}", "{A}@{C}:/a", "{A}@{C}:/b", "dir"}, scpSyntaxError, ""},
      {{"scp", "-i", "{KEY}", "{A}@{C}:/a", "b", "c"}, scpSyntaxError, ""},
      {{"sshfs", "-i", "{KEY}", "{A}@{C}:/home/u", "/mnt/c", "/mnt/d"}, sshfsSyntaxError, ""},
      {{"rsync", "-i", "{KEY}", "{A}@{C}:/a", "b", "c"},
       "Syntax error: user, center or file is empty.",
       rsyncOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::join(c.args, " "));
    StubTools stubs(kTools);
    ProgramRun result = run(stubs, c.args);
    EXPECT_EQ(result.exitCode, 1);
    size_t firstLineEnd = result.out.find('\n');
    ASSERT_NE(firstLineEnd, std::string::npos) << result.out;
    EXPECT_TRUE(isLogLine(result.out.substr(0, firstLineEnd), "msg", c.message));
    EXPECT_EQ(result.out.substr(firstLineEnd + 1), c.after);
    EXPECT_EQ(requestLog().size(), 0u);
  }
}

TEST_F(LauncherBlackBox, SshAndSftpNeedAccountAndCenter) {
  // Holds on any machine whose configuration gives this text no account and
  // no host name (the program reads the same files as this process).
  for (const char* alias : {"nocenter", "nocenter:/data"}) {
    for (const char* keyword : {"user", "hostname"}) {
      base::Result<std::string> value = sshConfigGet(alias, keyword);
      if (value && !value->empty())
        GTEST_SKIP() << "this machine's ssh configuration sets " << keyword << " for " << alias;
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"ssh", "-i", "{KEY}", "nocenter"},
       "Syntext error, please check your input user name and centername.\neg: vexa_cloud ssh "
       "user1@cs\n"},
      {{"sftp", "-i", "{KEY}", "nocenter:/data"},
       "Syntext error, please check your input user name and centername.\neg: vexa_cloud sftp "
       "user1@cs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    StubTools stubs(kTools);
    ProgramRun result = run(stubs, c.args);
    EXPECT_EQ(result.exitCode, 1);
    std::vector<std::string> out = lines(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_TRUE(isLogLine(out[0], "msg", c.message));
  }
}

}  // namespace
}  // namespace vexa::launch
