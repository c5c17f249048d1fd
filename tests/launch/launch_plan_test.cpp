#include "launch/launch_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launch/launchers.h"
#include "support/run_program.h"
#include "support/tunnel.h"

namespace vexa::launch {
namespace {

using vexa::testing::TempDir;
using vexa::testing::tunnel;
using Words = std::vector<std::string>;

const Words kCommon = {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                       "-o", "IdentitiesOnly=yes"};

Words with(Words head, const Words& tail) {
  head.insert(head.end(), kCommon.begin(), kCommon.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Each tool's plan for its request: the route it asks for, and what it
// starts once the tunnel is known. "{KEY}" stands for the key file.
TEST(LaunchPlan, EachToolTurnsItsRequestAndTheTunnelIntoItsStart) {
  TempDir dir;
  const std::string key = dir.write("id", "k", 0600);
  const std::string shell =
      "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes";
  struct Case {
    std::string name;
    std::function<base::Result<LaunchPlan>()> plan;
    std::string tunnelIP;
    TunnelRequest route;
    std::optional<std::string> refusal;  // the start refused with this text
    ProgramStart start;
  };
  const CommonOptions keyed{.identity = key};
  // sshfs would read ",ssh_command=..." as an option of its own.
  const std::string comma = dir.write("k,ssh_command=touch x", "k", 0600);
  // The blank makes it one quoted word for ssh, the comma is escaped for sshfs.
  const std::string escapedComma = "\"" + dir.path() + "/k\\,ssh_command=touch x\"";
  const std::vector<Case> cases = {
      {"ssh with a remote command",
       [&] {
         return planLaunch(
             SshRequest{.common = keyed, .destination = "u@c1", .command = {"ls", "-l"}});
       },
       "192.0.2.7",
       {"c1", kOperateTerminal, "u", false, false},
       std::nullopt,
       {"ssh", with({}, {"u@192.0.2.7", "-p", "2222", "-i", key, "ls", "-l"})}},
      {"ssh ends the options before a command word that looks like one",
       [&] {
         return planLaunch(SshRequest{
             .common = keyed, .destination = "u@c1", .command = {"-oProxyCommand=touch x", "-l"}});
       },
       "192.0.2.7",
       {"c1", kOperateTerminal, "u", false, false},
       std::nullopt,
       {"ssh",
        with({}, {"u@192.0.2.7", "-p", "2222", "-i", key, "--", "-oProxyCommand=touch x", "-l"})}},
      {"ssh over IPv6 keeps the address bare",
       [&] {
         return planLaunch(
             SshRequest{.common = {.identity = key, .ipv6 = true, .select = true, .debug = true},
                        .destination = "u@c1",
                        .x11 = true});
       },
       "2001:db8::7",
       {"c1", kOperateTerminal, "u", true, true},
       std::nullopt,
       {"ssh", with({}, {"u@2001:db8::7", "-p", "2222", "-i", key, "-X", "-vvv"})}},
      {"scp upload with a hostile local name",
       [&] {
         return planLaunch(
             ScpRequest{.common = keyed, .operands = {"-rf", "a;b", "u@c2:/home/u/$(x)"}});
       },
       "192.0.2.7",
       {"c2", kOperateTransfer, "u", false, false},
       std::nullopt,
       {"scp",
        with({"-C", "-r"}, {"-i", key, "-P", "2222", "./-rf", "a;b", "u@192.0.2.7:/home/u/$(x)"})}},
      {"scp download to an IPv6 literal without -6",
       [&] {
         return planLaunch(ScpRequest{.common = keyed, .operands = {"u@c2:/f", "dest"}});
       },
       "2001:db8::7",
       {"c2", kOperateTransfer, "u", false, false},
       std::nullopt,
       {"scp", with({"-C", "-r"}, {"-i", key, "-P", "2222", "u@[2001:db8::7]:/f", "dest"})}},
      {"sftp with a batch file over IPv6",
       [&] {
         return planLaunch(SftpRequest{.common = {.identity = key, .ipv6 = true},
                                       .batchFile = "cmds",
                                       .destinations = {"u@c3:/data", "ignored@x"}});
       },
       "192.0.2.7",
       {"c3", kOperateTerminal, "u", true, false},
       std::nullopt,
       {"sftp", with({}, {"-P", "2222", "-b", "cmds", "-i", key, "u@[192.0.2.7]:/data"})}},
      {"sshfs mount with a hostile mount point",
       [&] {
         return planLaunch(SshfsRequest{.common = {.identity = key, .debug = true},
                                        .operands = {"u@c4:/home/u", "-mnt"}});
       },
       "192.0.2.7",
       {"c4", kOperateTransfer, "u", false, false},
       std::nullopt,
       {"sshfs", with({"-C"}, {"-vvv", "-o", "IdentityFile=" + key, "-p", "2222",
                               "u@192.0.2.7:/home/u", "./-mnt"})}},
      {"sshfs escapes a key path its option list would split",
       [&] {
         return planLaunch(
             SshfsRequest{.common = {.identity = comma}, .operands = {"u@c4:/home/u", "/m"}});
       },
       "192.0.2.7",
       {"c4", kOperateTransfer, "u", false, false},
       std::nullopt,
       {"sshfs", with({"-C"}, {"-o", "IdentityFile=" + escapedComma, "-p", "2222",
                               "u@192.0.2.7:/home/u", "/m"})}},
      {"sshfs upload is refused before the ticket",
       [&] {
         return planLaunch(SshfsRequest{.common = keyed, .operands = {"/mnt", "u@c4:/home/u"}});
       },
       "192.0.2.7",
       {"c4", kOperateTransfer, "u", false, false},
       sshfsSyntaxError,
       {}},
      {"rsync restarts, IPv6 brackets the remote operand",
       [&] {
         return planLaunch(RsyncRequest{.common = {.identity = key, .ipv6 = true},
                                        .compress = true,
                                        .exclude = "*.o",
                                        .operands = {"u@c5:/r/$(x)", "dest;rm"}});
       },
       "2001:db8::7",
       {"c5", kOperateTransfer, "u", true, false},
       std::nullopt,
       {"rsync",
        {"-aP", "-z", "--exclude=*.o", "-e", shell + " -6 -i " + key + " -p 2222",
         "u@[2001:db8::7]:/r/$(x)", "dest;rm"},
        RunPolicy::RestartUntilSuccess}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<LaunchPlan> plan = c.plan();
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->route.host, c.route.host);
    EXPECT_EQ(plan->route.operate, c.route.operate);
    EXPECT_EQ(plan->route.user, c.route.user);
    EXPECT_EQ(plan->route.ipv6, c.route.ipv6);
    EXPECT_EQ(plan->route.select, c.route.select);
    base::Result<ProgramStart> start = plan->start(tunnel(c.tunnelIP));
    if (c.refusal) {
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error().message, *c.refusal);
      continue;
    }
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_EQ(*start, c.start);
    // What is looked up before the tunnel is what the start runs.
    EXPECT_EQ(plan->program, c.start.program);
    EXPECT_EQ(plan->runs, c.start.runs);
  }
}

TEST(LaunchPlan, ARequestWithoutAUsableDestinationHasNoPlan) {
  const std::vector<std::pair<std::string, base::Result<LaunchPlan>>> cases = {
      {"ssh", planLaunch(SshRequest{.destination = "@c"})},
      {"scp", planLaunch(ScpRequest{.operands = {"a", "b"}})},
      {"sshfs", planLaunch(SshfsRequest{.operands = {"u@c:/d"}})},
      {"sftp", planLaunch(SftpRequest{.destinations = {"@c:/d"}})},
      {"rsync", planLaunch(RsyncRequest{.operands = {"a"}})},
  };
  for (const auto& [tool, plan] : cases)
    EXPECT_FALSE(plan) << tool;
}

// A download names the remote source and one local target; whatever follows
// would be dropped without a word, so the line is refused as the tool
// refuses any other malformed one. An upload may have many sources.
TEST(LaunchPlan, ADownloadWithMoreThanOneTargetHasNoPlan) {
  const std::vector<std::string> extra = {"u@c:/a", "b", "c"};
  const std::vector<std::string> remoteLooking = {"u@c:a", "u@c:b", "dir"};
  struct Case {
    std::string name;
    base::Result<LaunchPlan> plan;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"scp", planLaunch(ScpRequest{.operands = extra}), scpSyntaxError},
      {"scp, a second remote-looking operand", planLaunch(ScpRequest{.operands = remoteLooking}),
       scpSyntaxError},
      {"sshfs", planLaunch(SshfsRequest{.operands = extra}), sshfsSyntaxError},
      {"rsync", planLaunch(RsyncRequest{.operands = extra}), rsyncSyntaxError},
      {"rsync, a second remote-looking operand",
       planLaunch(RsyncRequest{.operands = remoteLooking}), rsyncSyntaxError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.plan);
    EXPECT_EQ(c.plan.error().message, c.message);
  }
  // The same operands less the last make a plan.
  EXPECT_TRUE(planLaunch(ScpRequest{.operands = {"u@c:/a", "b"}}));
  EXPECT_TRUE(planLaunch(RsyncRequest{.operands = {"u@c:/a", "b"}}));
  EXPECT_TRUE(planLaunch(ScpRequest{.operands = {"a", "b", "u@c:/d"}}));
}

// The restart loop hands the line to the shell; it must give rsync each
// argument back as it was.
TEST(LaunchPlan, TheShellLineQuotesEveryArgument) {
  EXPECT_EQ(shellLine({"rsync", {"a b", "it's", "$(x)"}}), "rsync 'a b' 'it'\\''s' '$(x)'");
}

}  // namespace
}  // namespace vexa::launch
