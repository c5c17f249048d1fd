#include "launch/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/logger.h"
#include "launch/stub_tools.h"

namespace vexa::launch {
namespace {

using testing::ScopedEnv;
using testing::StubTools;
using vexa::testing::TempDir;

// A logger that keeps its lines.
struct CapturedLog {
  std::vector<std::string> lines;
  base::Logger logger{[this](std::string_view line) { lines.emplace_back(line); }};
};

// The value of the "msg" pair of a log line, as written.
std::string msgOf(const std::string& line) {
  size_t at = line.find(" msg=");
  if (at == std::string::npos) return "<no msg in " + line + ">";
  std::string value = line.substr(at + 5);
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

TEST(LookPath, TakesTheFirstExecutableRegularFileInSearchOrder) {
  vexa::testing::TempDir dir;
  dir.write("a/tool", "#!/bin/sh\n", 0644);                     // not executable: skipped
  std::filesystem::create_directories(dir.path() + "/b/tool");  // a folder: skipped
  std::string wanted = dir.write("c/tool", "#!/bin/sh\n", 0755);
  dir.write("d/tool", "#!/bin/sh\n", 0755);
  std::string path =
      dir.path() + "/a:" + dir.path() + "/b:" + dir.path() + "/c:" + dir.path() + "/d";

  base::Result<std::string> found = lookPath("tool", path);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, wanted);

  base::Result<std::string> missing = lookPath("tool", dir.path() + "/a:" + dir.path() + "/b");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("\"tool\""), std::string::npos) << missing.error().message;
}

TEST(LookPath, AnEmptyEntryIsTheCurrentDirectory) {
  vexa::testing::TempDir dir;
  dir.write("tool", "#!/bin/sh\n", 0755);
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  base::Result<std::string> leading = lookPath("tool", ":/nonexistent");
  base::Result<std::string> trailing = lookPath("tool", "/nonexistent:");
  base::Result<std::string> empty = lookPath("tool", "");
  base::Result<std::string> none = lookPath("tool", "/nonexistent");
  std::filesystem::current_path(before);

  ASSERT_TRUE(leading);
  EXPECT_EQ(*leading, "./tool");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, "./tool");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "./tool");
  EXPECT_FALSE(none);
}

TEST(LookPath, ANameWithASlashIsNotSearched) {
  vexa::testing::TempDir dir;
  std::string tool = dir.write("tool", "#!/bin/sh\n", 0755);
  base::Result<std::string> direct = lookPath(tool, "/nonexistent");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, tool);
  EXPECT_FALSE(lookPath(dir.path() + "/absent", dir.path()));
}

TEST(CmdRun, PassesArgumentsVerbatimWithTheFullPathAsArgumentZero) {
  StubTools stubs({"tool"});
  ScopedEnv env;
  env.set("PATH", stubs.binDir());
  env.set("STUB_ARGV_DIR", stubs.recordDir());
  env.unset("STUB_EXIT");
  env.unset("STUB_SIGNAL");
  env.unset("STUB_FAIL_RUNS");
  CapturedLog log;

  std::vector<std::string> args = {"-o", "a b", "", "it's", "$(echo x)", "*", "line\nbreak"};
  EXPECT_EQ(cmdRun(log.logger, "tool", args), 0);
  EXPECT_TRUE(log.lines.empty());

  std::vector<std::string> expected = {stubs.binDir() + "/tool"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(stubs.argv("tool"), expected);
}

TEST(CmdRun, HandsBackHowTheProgramEnded) {
  struct Case {
    const char* name;
    const char* exitStatus;  // STUB_EXIT
    const char* signal;      // STUB_SIGNAL
    int status;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"success", "0", nullptr, 0, {}},
      {"exit 3", "3", nullptr, 3, {"\"exit status 3\""}},
      {"exit 255", "255", nullptr, 255, {"\"exit status 255\""}},
      {"terminated", nullptr, "TERM", 143, {"\"signal: terminated\""}},
      {"killed", nullptr, "KILL", 137, {"\"signal: killed\""}},
  };
  for (const Case& c : cases) {
    StubTools stubs({"tool"});
    ScopedEnv env;
    env.set("PATH", stubs.binDir());
    env.set("STUB_ARGV_DIR", stubs.recordDir());
    env.unset("STUB_FAIL_RUNS");
    if (c.exitStatus)
      env.set("STUB_EXIT", c.exitStatus);
    else
      env.unset("STUB_EXIT");
    if (c.signal)
      env.set("STUB_SIGNAL", c.signal);
    else
      env.unset("STUB_SIGNAL");
    CapturedLog log;

    EXPECT_EQ(cmdRun(log.logger, "tool", {}), c.status) << c.name;
    std::vector<std::string> messages;
    for (const std::string& line : log.lines)
      messages.push_back(msgOf(line));
    EXPECT_EQ(messages, c.messages) << c.name;
    EXPECT_EQ(stubs.calls("tool"), 1) << c.name;
  }
}

TEST(CmdRun, AProgramMissingFromThePathIsLoggedTwiceAndGives127) {
  StubTools stubs({});
  stubs.addProgram("tool", "#!/bin/sh\nexit 0\n", 0644);  // present but not executable
  ScopedEnv env;
  env.set("PATH", stubs.binDir());
  CapturedLog log;

  EXPECT_EQ(cmdRun(log.logger, "tool", {}), kStatusNotFound);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(msgOf(log.lines[0]), "\"\\\"tool\\\": executable file not found in $PATH\"");
  EXPECT_EQ(msgOf(log.lines[1]), "\"cannot start \\\"tool\\\": no program path\"");

  env.unset("PATH");
  log.lines.clear();
  EXPECT_EQ(cmdRun(log.logger, "tool", {}), kStatusNotFound);
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(CmdRun, AProgramThatCannotBeStartedIsLoggedOnce) {
  struct Case {
    const char* content;
    int status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      // No "#!" line and no executable format: the kernel refuses it.
      {"this is no program\n", kStatusCannotStart, "Exec format error"},
      // The interpreter is missing: "not found" to the shells as well.
      {"#!/nonexistent/interpreter\n", kStatusNotFound, "No such file or directory"},
  };
  for (const Case& c : cases) {
    StubTools stubs({});
    std::string tool = stubs.addProgram("tool", c.content, 0755);
    ScopedEnv env;
    env.set("PATH", stubs.binDir());
    CapturedLog log;

    EXPECT_EQ(cmdRun(log.logger, "tool", {}), c.status) << c.content;
    ASSERT_EQ(log.lines.size(), 1u) << c.content;
    EXPECT_EQ(msgOf(log.lines[0]), base::logfmtValue("cannot start " + tool + ": " + c.reason));
  }
}

// The child sends the signal to us, its parent, then becomes a long sleep: the
// sleep ends only if we hand the signal on, and the outcome says which one
// came. Should forwarding fail, the signal ends the test program instead.
TEST(RunChild, TerminationSignalsToUsAreHandedOnToTheChild) {
  struct Case {
    const char* name;
    int signo;
    int status;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {"TERM", SIGTERM, 128 + SIGTERM, "signal: terminated"},
      {"HUP", SIGHUP, 128 + SIGHUP, "signal: hangup"},
      // From a job runner or `timeout -s INT`, not from a terminal.
      {"INT", SIGINT, 128 + SIGINT, "signal: interrupt"},
      {"QUIT", SIGQUIT, 128 + SIGQUIT, "signal: quit"},
  };
  for (const Case& c : cases) {
    const std::string script = std::string("kill -") + c.name + " $PPID; exec sleep 60";
    const ChildOutcome outcome = runChild("/bin/sh", {"-c", script});
    EXPECT_EQ(outcome.status, c.status) << c.name;
    // A quit may leave a core behind, as the core size limit allows.
    EXPECT_TRUE(outcome.failure.value_or("").starts_with(c.failure)) << c.name;
    EXPECT_EQ(outcome.stopSignal, c.signo) << c.name;

    // Our own disposition is back to what it was.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(c.signo, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << c.name;
  }
  // A child that ends on its own reports no stop signal.
  const ChildOutcome quiet = runChild("/bin/sh", {"-c", "exit 4"});
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.stopSignal, 0);
}

// A signal we were started with ignored (as under nohup) is not taken over:
// the child inherits the ignoring and outlives the signal.
TEST(RunChild, AnIgnoredSignalStaysIgnoredForTheChild) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
  const ChildOutcome outcome = runChild("/bin/sh", {"-c", "kill -HUP $$; exit 5"});
  ::sigaction(SIGHUP, &before, nullptr);
  EXPECT_EQ(outcome.status, 5);
  EXPECT_EQ(outcome.stopSignal, 0);
}

// The terminal's interrupt key and an interrupt sent to the launcher alone:
// the tool gets exactly one, and the launcher is still there when the tool
// ends. The launcher runs in a session of its own on a pseudo-terminal, as
// the foreground process group with its tool, as under an interactive shell.
TEST(RunChild, AnInterruptReachesTheToolOnceAndTheLauncherOutlivesIt) {
  TempDir dir;
  const std::string stop = dir.path() + "/stop";
  const std::string tool =
      "n=0; trap 'n=$((n+1)); echo got-$n' INT; echo ready; "
      "while [ ! -e '" +
      stop + "' ]; do sleep 0.05; done; echo total-$n; exit 7";
  for (const bool fromTerminal : {true, false}) {
    SCOPED_TRACE(fromTerminal ? "terminal key" : "kill to the launcher alone");
    ::unlink(stop.c_str());
    int master = -1;
    const pid_t launcher = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      const ChildOutcome outcome = runChild("/bin/sh", {"-c", tool});
      ::_exit(outcome.stopSignal == SIGINT ? outcome.status : 90 + outcome.stopSignal);
    }
    std::string seen;
    auto readUntil = [&](const std::string& wanted) {
      char buffer[512];
      while (seen.find(wanted) == std::string::npos) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) return false;
        seen.append(buffer, static_cast<size_t>(got));
      }
      return true;
    };
    ASSERT_TRUE(readUntil("ready")) << seen;
    if (fromTerminal) {
      ASSERT_EQ(::write(master, "\x03", 1), 1);
    } else {
      ASSERT_EQ(::kill(launcher, SIGINT), 0);
    }
    EXPECT_TRUE(readUntil("got-1")) << seen;
    // Time for a second interrupt to show, should one have been sent.
    ::usleep(300 * 1000);
    dir.write("stop", "");
    EXPECT_TRUE(readUntil("total-")) << seen;
    readUntil(std::string(1, '\0'));  // to the end of output, which holds no NUL
    ::close(master);
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    EXPECT_NE(seen.find("total-1"), std::string::npos) << seen;
    EXPECT_TRUE(WIFEXITED(status)) << "the launcher died of signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 7) << seen;
    }
  }
}

// Whatever the launcher holds open, the tool gets standard input, output
// and error only.
TEST(RunChild, TheToolGetsOnlyTheStandardDescriptors) {
  TempDir dir;
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // without close-on-exec, as a careless caller leaves it
  const int high = ::fcntl(leaked[0], F_DUPFD, 40);
  ASSERT_GE(high, 0);
  const std::string out = dir.path() + "/fds";
  const ChildOutcome outcome =
      runChild(VEXA_TEST_PYTHON, {"-c",
                                  "import os, sys\n"
                                  "open_fds = []\n"
                                  "for fd in range(0, 1024):\n"
                                  "    try:\n"
                                  "        os.fstat(fd)\n"
                                  "        open_fds.append(str(fd))\n"
                                  "    except OSError:\n"
                                  "        pass\n"
                                  "open(sys.argv[1], 'w').write(' '.join(open_fds))\n",
                                  out});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(high);
  EXPECT_EQ(outcome.status, 0) << outcome.failure.value_or("");
  std::ifstream listing(out);
  std::string fds((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fds, "0 1 2");
}

}  // namespace
}  // namespace vexa::launch
