#include "launch/process_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/platform.h"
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
    std::string name;
    int signo;
    std::string failure;
  };
  std::vector<Case> cases = {
      {"TERM", SIGTERM, "signal: terminated"},
      {"HUP", SIGHUP, "signal: hangup"},
      // From a job runner or `timeout -s INT`, not from a terminal.
      {"INT", SIGINT, "signal: interrupt"},
      {"QUIT", SIGQUIT, "signal: quit"},
      // Every other signal that would end us, were it not handed on.
      {"USR1", SIGUSR1, "signal: user defined signal 1"},
      {"USR2", SIGUSR2, "signal: user defined signal 2"},
      {"ALRM", SIGALRM, "signal: alarm clock"},
      // Sent by another process, not raised by a write of ours.
      {"PIPE", SIGPIPE, "signal: broken pipe"},
      {"XCPU", SIGXCPU, "signal: CPU time limit exceeded"},
      {"XFSZ", SIGXFSZ, "signal: file size limit exceeded"},
      {"VTALRM", SIGVTALRM, "signal: virtual timer expired"},
      {"PROF", SIGPROF, "signal: profiling timer expired"},
      {"IO", SIGIO, "signal: I/O possible"},
      {"PWR", SIGPWR, "signal: power failure"},
      {"STKFLT", SIGSTKFLT, "signal: stack fault"},
      {"RTMIN", SIGRTMIN, "signal: real-time signal 0"},
      {"RTMIN+1", SIGRTMIN + 1, "signal: real-time signal 1"},
      {"RTMAX", SIGRTMAX, "signal: real-time signal " + std::to_string(SIGRTMAX - SIGRTMIN)},
  };
  for (const Case& c : cases) {
    // Whatever an earlier test left: each signal is to end us by default.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(c.signo, &byDefault, &before), 0) << c.name;
    // No core files from the signals whose default leaves one.
    const std::string script =
        "ulimit -c 0; kill -" + std::to_string(c.signo) + " $PPID; exec sleep 60";
    const ChildOutcome outcome = runChild("/bin/sh", {"-c", script});
    EXPECT_EQ(outcome.status, 128 + c.signo) << c.name;
    EXPECT_EQ(outcome.failure.value_or(""), c.failure) << c.name;
    EXPECT_EQ(outcome.stopSignal, c.signo) << c.name;

    // Our own disposition is back to what it was.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(c.signo, &before, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << c.name;
  }
  // A child that ends on its own reports no stop signal.
  const ChildOutcome quiet = runChild("/bin/sh", {"-c", "exit 4"});
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.stopSignal, 0);
}

// KILL ends the launcher without a word; the tool is sent TERM for it, and
// takes it as it takes a TERM handed on.
TEST(RunChild, ALauncherEndedByKillHasItsToolSentTerm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::cout.flush();
  std::fflush(stdout);
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // Should the TERM not come, the tool gives up by itself after half a minute.
    runChild("/bin/sh", {"-c",
                         "trap 'echo got-TERM; exit 0' TERM; echo ready $$; i=0; "
                         "while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; echo gave-up"});
    ::_exit(0);
  }
  ::close(out[1]);
  std::string seen;
  char buffer[512];
  auto readMore = [&] {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got > 0) seen.append(buffer, static_cast<size_t>(got));
    return got > 0;
  };
  while (seen.find("ready") == std::string::npos && readMore()) {
  }
  ASSERT_EQ(::kill(launcher, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  if (!base::childrenEndWithParent()) {
    // Where the system cannot tell the tool, it runs on untold; this test
    // then ends it itself.
    pollfd quiet{out[0], POLLIN, 0};
    EXPECT_EQ(::poll(&quiet, 1, 500), 0) << seen;
    const std::size_t at = seen.find("ready ");
    ASSERT_NE(at, std::string::npos) << seen;
    const pid_t tool = static_cast<pid_t>(std::stol(seen.substr(at + 6)));
    ASSERT_GT(tool, 1);
    EXPECT_EQ(::kill(tool, SIGTERM), 0);
  }
  // The end of output: the tool, and everything it started, has ended.
  while (readMore()) {
  }
  ::close(out[0]);
  EXPECT_NE(seen.find("got-TERM"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("gave-up"), std::string::npos) << seen;
}

// A write of ours to a closed pipe while the tool runs: the write fails with
// EPIPE, and neither we nor the tool are ended for it.
TEST(RunChild, OurOwnWriteToAClosedPipeEndsNeitherUsNorTheTool) {
  TempDir dir;
  const std::string ready = dir.path() + "/ready";
  const std::string done = dir.path() + "/done";
  std::cout.flush();
  std::fflush(stdout);
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    int broken[2];
    if (::pipe(broken) != 0) ::_exit(90);
    ::close(broken[0]);
    int writeError = 0;
    std::thread writer([&] {
      for (int round = 0; round < 30000 && ::access(ready.c_str(), F_OK) != 0; ++round)
        ::usleep(1000);
      if (::write(broken[1], "x", 1) < 0) writeError = errno;
      ::close(::open(done.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    });
    const ChildOutcome outcome =
        runChild("/bin/sh", {"-c", "echo $$ > '" + ready + "'; while [ ! -e '" + done +
                                       "' ]; do sleep 0.05; done; exit 6"});
    writer.join();
    if (writeError != EPIPE) ::_exit(91);
    ::_exit(outcome.stopSignal == 0 ? outcome.status : 92);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFEXITED(status)) << "the launcher died of signal " << WTERMSIG(status);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 6);
  } else {
    // The launcher did not wait for the tool, which is left waiting.
    std::ifstream file(ready);
    pid_t tool = 0;
    if (file >> tool && tool > 0) ::kill(tool, SIGKILL);
  }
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

// Waits until `launcher` has gone back to waiting for its tool, by then
// having done all it does with a signal that came; false should it never.
bool waitsForItsChild(pid_t launcher) {
  const std::string waiting = std::to_string(SYS_waitid) + " ";
  const std::string syscallFile = "/proc/" + std::to_string(launcher) + "/syscall";
  for (int round = 0; round < 30000; ++round) {
    std::ifstream file(syscallFile);
    std::string line;
    std::getline(file, line);
    if (line.starts_with(waiting)) return true;
    ::usleep(1000);
  }
  return false;
}

// The launcher's end of a pipe that holds it between making the tool and
// handing signals to it, for as long as the test has not written to it.
int gateRead = -1;
void waitAtTheGate(pid_t) {
  char go = 0;
  while (::read(gateRead, &go, 1) < 0 && errno == EINTR) {
  }
}

// The terminal's interrupt key and an interrupt sent to the launcher alone:
// the tool gets exactly one, and the launcher is still there when the tool
// ends. The launcher runs in a session of its own on a pseudo-terminal, as
// the foreground process group with its tool, as under an interactive shell.
// Each also comes while the launcher has made the tool but not yet taken it
// for the one to hand signals to: a key pressed then has reached the tool
// already, while a signal to the launcher alone has not.
TEST(RunChild, AnInterruptReachesTheToolOnceAndTheLauncherOutlivesIt) {
  TempDir dir;
  const std::string stop = dir.path() + "/stop";
  const std::string tool =
      "n=0; trap 'n=$((n+1)); echo got-$n' INT; echo ready; "
      "while [ ! -e '" +
      stop + "' ]; do sleep 0.05; done; echo total-$n; exit 7";
  struct Case {
    const char* label;
    bool fromTerminal;
    bool whileStarting;
  };
  for (const Case& c : {
           Case{"terminal key", true, false},
           Case{"kill to the launcher alone", false, false},
           Case{"terminal key while the tool is being started", true, true},
           Case{"kill to the launcher alone while the tool is being started", false, true},
       }) {
    SCOPED_TRACE(c.label);
    ::unlink(stop.c_str());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::cout.flush();
    std::fflush(stdout);
    int master = -1;
    const pid_t launcher = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      ::close(gate[1]);
      gateRead = gate[0];
      if (c.whileStarting) childMadeHook = waitAtTheGate;
      const ChildOutcome outcome = runChild("/bin/sh", {"-c", tool});
      ::_exit(outcome.stopSignal == SIGINT ? outcome.status : 90 + outcome.stopSignal);
    }
    ::close(gate[0]);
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
    if (c.fromTerminal) {
      ASSERT_EQ(::write(master, "\x03", 1), 1);
      // The key has reached the tool, and the launcher holds it.
      EXPECT_TRUE(readUntil("got-1")) << seen;
    } else {
      ASSERT_EQ(::kill(launcher, SIGINT), 0);
    }
    ASSERT_EQ(::write(gate[1], "", 1), 1);
    ::close(gate[1]);
    EXPECT_TRUE(readUntil("got-1")) << seen;
    // A second interrupt, had one been sent, is on its way by now.
    EXPECT_TRUE(waitsForItsChild(launcher));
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

// How many times `pid` has gone to sleep of its own accord; -1 once it is gone.
long sleepsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// The state letter of `pid` (S sleeping, T stopped, ...); '?' once it is gone.
char stateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t at = text.rfind(')');
  return at == std::string::npos || at + 2 >= text.size() ? '?' : text[at + 2];
}

// Waits until `pid` has been woken since it had slept `before` times, and has
// gone back to sleep: by then it has done all it does with what woke it.
bool sleepsAgain(pid_t pid, long before) {
  for (int round = 0; round < 30000; ++round) {
    if (sleepsOf(pid) > before && stateOf(pid) == 'S') return true;
    ::usleep(1000);
  }
  return false;
}

bool reachesState(pid_t pid, bool stopped) {
  for (int round = 0; round < 30000; ++round) {
    if ((stateOf(pid) == 'T') == stopped) return true;
    ::usleep(1000);
  }
  return false;
}

// A tool stopped and continued (kill -STOP and -CONT, as by Ctrl-Z and fg,
// or SIGTTIN) has not ended: the launcher takes each report and goes on
// waiting, so that an ending signal that comes later is still handed on.
// One that comes while the tool is stopped is handed on without continuing
// it: the tool gets it once its user continues it.
TEST(RunChild, AToolStoppedAndContinuedStillGetsTheEndingSignals) {
  struct Case {
    const char* name;
    int signo;
  };
  for (const Case& c : {Case{"TERM", SIGTERM}, Case{"HUP", SIGHUP}, Case{"INT", SIGINT}}) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::cout.flush();
    std::fflush(stdout);
    pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // Should the signal not come, the tool gives up by itself after 20 s.
      const ChildOutcome outcome = runChild(
          "/bin/sh", {"-c",
                      "for s in TERM HUP INT; do trap \"echo got-$s; exit 0\" $s; done; "
                      "echo ready $$; i=0; "
                      "while [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; echo gave-up"});
      ::_exit(outcome.status == 0 && outcome.stopSignal == c.signo ? 0 : 90);
    }
    ::close(out[1]);
    pid_t tool = 0;
    // On every way out, nothing the case started is left.
    struct Cleanup {
      pid_t& tool;
      pid_t& launcher;
      int out;
      ~Cleanup() {
        if (tool > 0) ::kill(tool, SIGKILL);
        if (launcher > 0) {
          ::kill(launcher, SIGKILL);
          ::waitpid(launcher, nullptr, 0);
        }
        ::close(out);
      }
    } cleanup{tool, launcher, out[0]};
    std::string seen;
    auto readMore = [&] {
      char buffer[512];
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got > 0) seen.append(buffer, static_cast<size_t>(got));
      return got > 0;
    };
    while (seen.find('\n') == std::string::npos && readMore()) {
    }
    ASSERT_TRUE(seen.starts_with("ready ")) << seen;
    tool = static_cast<pid_t>(std::stol(seen.substr(6)));
    ASSERT_GT(tool, 1);
    ASSERT_TRUE(waitsForItsChild(launcher));

    const struct {
      int signo;
      bool stopped;
    } steps[] = {{SIGSTOP, true}, {SIGCONT, false}, {SIGSTOP, true}};
    for (const auto& step : steps) {
      const long before = sleepsOf(launcher);
      ASSERT_EQ(::kill(tool, step.signo), 0);
      ASSERT_TRUE(reachesState(tool, step.stopped));
      ASSERT_TRUE(sleepsAgain(launcher, before));
    }
    const long before = sleepsOf(launcher);
    ASSERT_EQ(::kill(launcher, c.signo), 0);
    ASSERT_TRUE(sleepsAgain(launcher, before));
    EXPECT_EQ(stateOf(tool), 'T');
    ASSERT_EQ(::kill(tool, SIGCONT), 0);

    // The end of output: the tool has ended, and the launcher with it.
    while (readMore()) {
    }
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    launcher = 0;
    tool = 0;
    EXPECT_NE(seen.find(std::string("got-") + c.name), std::string::npos) << seen;
    EXPECT_EQ(seen.find("gave-up"), std::string::npos) << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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

// A question whose answer floods one stream past the limit while it holds the
// other open: the answer is refused at once and the child does not outlive
// it. The flooding child blocks on a full pipe and never reaches its end, so
// nothing but the launcher's own giving up can end the call; a watchdog of
// the test's own ends the child should the call not return, so that a fault
// shows as a failure rather than a hang.
TEST(RunCaptured, AStreamPastItsLimitEndsTheChildAndTheCall) {
  constexpr auto kWatchdog = std::chrono::seconds(60);
  for (const std::string stream : {"stdout", "stderr"}) {
    SCOPED_TRACE(stream);
    TempDir dir;
    const std::string pidFile = dir.path() + "/pid";
    const std::vector<std::string> words = {VEXA_TEST_PYTHON, "-c",
                                            "import os, sys, time\n"
                                            "with open(sys.argv[1], 'w') as out:\n"
                                            "    out.write(str(os.getpid()))\n"
                                            "flood = getattr(sys, sys.argv[2]).buffer\n"
                                            "flood.write(b'x' * 2000000)\n"
                                            "flood.flush()\n"
                                            "time.sleep(600)\n",
                                            pidFile, stream};
    auto call =
        std::async(std::launch::async, [&words] { return runCaptured(VEXA_TEST_PYTHON, words); });
    auto childPid = [&pidFile]() -> pid_t {
      std::ifstream in(pidFile);
      pid_t pid = 0;
      return in >> pid ? pid : 0;
    };
    if (call.wait_for(kWatchdog) != std::future_status::ready) {
      const pid_t pid = childPid();
      if (pid > 0) ::kill(pid, SIGKILL);
      call.wait();
      ADD_FAILURE() << "runCaptured still reading after " << kWatchdog.count() << " s";
      continue;
    }
    const base::Result<CapturedRun> run = call.get();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message,
              std::string(VEXA_TEST_PYTHON) + " wrote more than 1048576 bytes");
    const pid_t pid = childPid();
    ASSERT_GT(pid, 0);
    // Reaped: its process id names nobody any more.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace vexa::launch
