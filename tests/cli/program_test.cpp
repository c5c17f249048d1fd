// Black-box tests of the program's front end: what it writes where, and
// with which status, for the command lines that end in the parser and for
// those that reach a launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "cli/command_table.h"
#include "cli/man_page.h"
#include "cli/own_version.h"
#include "cli/usage.h"
#include "support/run_program.h"

namespace vexa::cli {
namespace {

using testing::ProgramRun;
using testing::RunOptions;
using testing::TempDir;
using Words = std::vector<std::string>;

// A table entry cannot leave out the request it fills: a blank request has no
// empty state. What runs the request follows from its type.
static_assert(!std::is_default_constructible_v<BlankRequest>);

std::string joined(const Words& words) {
  return base::join(words, " ");
}

// The launchers read the user's OpenSSH configuration; give them an empty home.
RunOptions isolated(const TempDir& home) {
  RunOptions options;
  options.setEnv["HOME"] = home.path();
  return options;
}

ProgramRun run(const Words& words, const RunOptions& options = {}) {
  return testing::runProgram(testing::programPath(), words, options);
}

std::string screenOf(const std::string& command) {
  const AppSpec& app = commandTable();
  return command.empty() ? topUsage(app) : commandUsage(app, *app.findCommand(command));
}

struct ScreenCase {
  Words words;
  std::string screen;  // command name, empty for the top-level screen
};

TEST(Program, ShowsUsageScreensOnStandardErrorWithStatusZero) {
  const std::vector<ScreenCase> cases = {
      {{}, ""},
      {{"-D"}, ""},
      {{"--debug", "--select"}, ""},
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"help"}, ""},
      {{"help", "sftp"}, "sftp"},
      {{"sftp", "--help"}, "sftp"},
      {{"ssh", "--help"}, "ssh"},
      {{"-h", "ssh"}, "ssh"},
      {{"help", "rsync"}, "rsync"},
      {{"rsync", "--timeout", "abc", "--help"}, "rsync"},
      {{"scp", "-i", "a", "-i", "b", "-h"}, "scp"},
      {{"help", "help"}, "help"},
  };
  for (const auto& c : cases) {
    ProgramRun result = run(c.words);
    EXPECT_EQ(result.exitCode, 0) << joined(c.words);
    EXPECT_EQ(result.out, "") << joined(c.words);
    EXPECT_EQ(result.err, screenOf(c.screen)) << joined(c.words);
  }
}

TEST(Program, HelpCommandAndHelpFlagShowTheSameCommandScreen) {
  ProgramRun viaCommand = run({"help", "sftp"});
  ProgramRun viaFlag = run({"sftp", "--help"});
  EXPECT_EQ(viaCommand.err, viaFlag.err);
  EXPECT_TRUE(viaFlag.err.starts_with("usage: vexa_cloud sftp [<flags>] <destination>...\n"))
      << viaFlag.err;
}

TEST(Program, SshScreenWithoutDestinationShowsAllFlagsAndBothArguments) {
  ProgramRun result = run({"ssh", "--help"});
  EXPECT_EQ(result.exitCode, 0);
  for (std::string part :
       {"usage: vexa_cloud ssh [<flags>] <destination> [<command>...]\n", "\nFlags:\n",
        "\n  -h, --help ", "\n  -V, --version ", "\n  -D, --debug ", "\n  -s, --select ",
        "\n  -i, --identity=IDENTITY ", "\n  -X, --x11 ", "\n  -6, --ipv6 ", "\nArgs:\n",
        "\n  <destination> ", "\n  [<command>] "}) {
    EXPECT_NE(result.err.find(part), std::string::npos) << part;
  }
}

TEST(Program, PrintsTheVersionLineOnStandardError) {
  for (const Words& words :
       {Words{"--version"}, Words{"-V"}, Words{"ssh", "-V"}, Words{"-V", "--no-such-flag"}}) {
    ProgramRun result = run(words);
    EXPECT_EQ(result.exitCode, 0) << joined(words);
    EXPECT_EQ(result.out, "") << joined(words);
    EXPECT_EQ(result.err, VersionString() + "\n") << joined(words);
  }
  EXPECT_NE(VersionString().find(" Version v"), std::string::npos);
}

struct ErrorCase {
  Words words;
  std::string message;
};

TEST(Program, ReportsParseErrorsOnOneLineWithStatusOne) {
  const std::vector<ErrorCase> cases = {
      {{"foo"}, "expected command but got \"foo\""},
      {{"--help", "foo"}, "expected command but got \"foo\""},
      {{"-i", "key", "ssh", "u@c"}, "unknown short flag '-i'"},
      {{"ssh", "u@c", "ls", "-l"}, "unknown short flag '-l'"},
      {{"ssh", "-i", "a", "-i", "b", "u@c"}, "flag 'identity' cannot be repeated"},
      {{"ssh", "--no-identity", "u@c"}, "unknown long flag '--no-identity'"},
      {{"--help", "--bogus"}, "unknown long flag '--bogus'"},
      {{"ssh"}, "required argument 'destination' not provided"},
      {{"scp", "-6"}, "required argument 'source ... target' not provided"},
      {{"ssh", "--help", "-i"}, "expected argument for flag '-i'"},
      {{"sftp", "--batchfile"}, "expected argument for flag '--batchfile'"},
      {{"--bogus", "--version"}, "unknown long flag '--bogus'"},
      {{"rsync", "--timeout", "abc", "a", "b"}, "invalid number \"abc\" for flag '--timeout'"},
  };
  for (const auto& c : cases) {
    ProgramRun result = run(c.words);
    EXPECT_EQ(result.exitCode, 1) << joined(c.words);
    EXPECT_EQ(result.out, "") << joined(c.words);
    EXPECT_EQ(result.err, "vexa_cloud: error: " + c.message + ", try --help\n") << joined(c.words);
  }
}

TEST(Program, ParseErrorsNameTheInvokedFileWhileScreensSayVexaCloud) {
  TempDir dir;
  std::string copy = dir.path() + "/cloud-tool";
  std::filesystem::copy_file(testing::programPath(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

  ProgramRun failed = testing::runProgram(copy, {"foo"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.err, "cloud-tool: error: expected command but got \"foo\", try --help\n");

  ProgramRun version = testing::runProgram(copy, {"-V"});
  EXPECT_EQ(version.err, VersionString() + "\n");
  EXPECT_TRUE(version.err.starts_with("vexa_cloud Version "));

  ProgramRun usage = testing::runProgram(copy, {});
  EXPECT_EQ(usage.err, screenOf(""));

  // Argument zero is what counts, not the file's path.
  RunOptions renamed;
  renamed.argv0 = "/some/where/other-name";
  ProgramRun viaArgv0 = testing::runProgram(testing::programPath(), {"ssh"}, renamed);
  EXPECT_EQ(viaArgv0.err,
            "other-name: error: required argument 'destination' not provided, try --help\n");
}

TEST(Program, InstalledManPageIsTheProgramsOwnFollowedByTheOwnSshSection) {
  ProgramRun page = testing::runProgram(
      "/bin/sh",
      {"-c", "gzip -dc \"$1\"", "sh", testing::buildDir() + "/packaging/vexa_cloud.1.gz"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  const std::string own = run({"--help-man"}).out;
  ASSERT_TRUE(page.out.starts_with(own));
  const std::string added = page.out.substr(own.size());
  EXPECT_TRUE(added.starts_with(".SH USE FROM YOUR OWN SSH\n")) << added.substr(0, 80);
  for (const char* command : {"\\fBvexa_cloud config\\fR", "\\fBvexa_cloud proxy\\fR"}) {
    EXPECT_NE(added.find(command), std::string::npos) << command;
  }
  EXPECT_EQ(own.find("USE FROM YOUR OWN SSH"), std::string::npos);
}

// The build puts the page together from the committed one; it must say what
// the table says now.
TEST(Program, CommittedManPageMatchesTheTable) {
  std::ifstream in(testing::sourceDir() + "/packaging/vexa_cloud.1.in", std::ios::binary);
  const std::string committed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(committed == manPageTemplate(commandTable()))
      << "packaging/vexa_cloud.1.in is out of date; regenerate it with: cmake --build build "
      << "--target vexa_gen_user_files && build/tools/vexa_gen_user_files .";
}

TEST(Program, WritesLongHelpAndManPageOnStandardOutput) {
  for (std::string flag : {"--help-long", "--help-man"}) {
    ProgramRun result = run({flag});
    EXPECT_EQ(result.exitCode, 0) << flag;
    EXPECT_EQ(result.err, "") << flag;
    EXPECT_FALSE(result.out.empty()) << flag;
  }
  EXPECT_EQ(run({"--help-long"}).out, longUsage(commandTable()));
  EXPECT_TRUE(run({"--help-man"}).out.starts_with(".TH VEXA_CLOUD 1 "));
}

std::string readScreen(const std::string& name) {
  std::ifstream in(testing::sourceDir() + "/tests/cli/screens/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Screens as a user sees them, byte for byte, kept as files beside the tests:
// a change of layout (the wrapping width, a column, an indent) must show up
// here as a diff of the file, not pass unseen because the test asks the same
// code that drew the screen.
TEST(Program, DrawsScreensExactlyAsKept) {
  struct Case {
    Words words;
    std::string file;
    bool onStandardOutput;
  };
  const std::vector<Case> cases = {
      {{"help", "ssh"}, "help-ssh.txt", false},
      {{"help", "rsync"}, "help-rsync.txt", false},
      {{"--help-long"}, "help-long.txt", true},
  };
  for (const Case& c : cases) {
    const std::string kept = readScreen(c.file);
    ASSERT_FALSE(kept.empty()) << c.file;
    ProgramRun result = run(c.words);
    EXPECT_EQ(result.exitCode, 0) << joined(c.words);
    EXPECT_EQ(c.onStandardOutput ? result.out : result.err, kept) << joined(c.words);
  }
}

TEST(Program, FailsWhenLongHelpOrManPageCannotBeWritten) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to write into";
  for (std::string flag : {"--help-long", "--help-man"}) {
    ProgramRun result = testing::runProgram(
        "/bin/sh", {"-c", "exec \"$1\" \"$2\" > /dev/full", "sh", testing::programPath(), flag});
    EXPECT_EQ(result.exitCode, 1) << flag;
  }
}

TEST(Program, ManPageRendersWithMan) {
  if (!std::filesystem::exists("/usr/bin/man") && !std::filesystem::exists("/bin/man")) {
    GTEST_SKIP() << "man is not installed, so the page cannot be rendered";
  }
  TempDir dir;
  std::string page = dir.write("vexa_cloud.1", run({"--help-man"}).out);
  RunOptions options;
  options.setEnv["MANWIDTH"] = "100";
  options.setEnv["LC_ALL"] = "C.UTF-8";
  options.unsetEnv = {"MANPAGER", "PAGER", "MANOPT"};
  ProgramRun rendered =
      testing::runProgram("/bin/sh", {"-c", "man --warnings -l - < \"$1\"", "sh", page}, options);
  EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
  EXPECT_EQ(rendered.err, "") << "roff warnings";
  EXPECT_NE(rendered.out.find("NAME"), std::string::npos) << rendered.out;
  EXPECT_NE(rendered.out.find("vexa_cloud - "), std::string::npos) << rendered.out;
  EXPECT_NE(rendered.out.find("-i, --identity=IDENTITY"), std::string::npos) << rendered.out;
}

// The launchers decide what these lines say; the front end owes one log
// line in the caller=FILE:LINE msg=TEXT shape and status 1. Every operand
// list here is one a launcher rejects before any network access.
TEST(Program, ReportsALauncherThatCannotBeBuiltAsOneLogLine) {
  TempDir home;
  const std::vector<Words> lines = {
      {"ssh", "no-such-alias"}, {"-D", "ssh", "no-such-alias"}, {"scp", "file1", "file2"},
      {"sshfs", "/only/one"},   {"sftp", "no-such-alias"},      {"rsync", "file1", "file2"},
  };
  for (const auto& words : lines) {
    ProgramRun result = testing::runProgram(testing::testProgramPath(), words, isolated(home));
    EXPECT_EQ(result.exitCode, 1) << joined(words);
    EXPECT_EQ(result.err, "") << joined(words);
    EXPECT_TRUE(result.out.starts_with("caller=")) << joined(words) << ": " << result.out;
    EXPECT_NE(result.out.find(" msg="), std::string::npos) << joined(words) << ": " << result.out;
  }
}

TEST(Program, LogsAConstructorErrorFromTheEntryWithoutLevelAndQuoted) {
  TempDir home;
  for (const Words& words :
       {Words{"ssh", "no-such-alias"}, Words{"--debug", "ssh", "no-such-alias"}}) {
    ProgramRun result = testing::runProgram(testing::testProgramPath(), words, isolated(home));
    EXPECT_EQ(result.exitCode, 1);
    // One event, whatever --debug says.
    std::vector<std::string> logLines = base::split(result.out, '\n');
    ASSERT_EQ(logLines.size(), 2u) << result.out;
    EXPECT_EQ(logLines.back(), "");
    EXPECT_TRUE(logLines.front().starts_with("caller=entry.cpp:")) << result.out;
    EXPECT_NE(logLines.front().find(" msg=\""), std::string::npos) << result.out;
  }
}

// The system calls of one run of the test program, from strace, or nothing
// when strace cannot run here. A literal access address by default, so that
// nothing is looked up in the name service.
std::optional<std::string> tracedCalls(
    const Words& words, const TempDir& home,
    const std::string& accessURL = "https://127.0.0.1:1/vpn/api/v4") {
  const std::string trace = home.path() + "/trace";
  Words traced = {"-f",
                  "-qq",
                  "-o",
                  trace,
                  "-e",
                  "trace=execve,clone,clone3,openat,open,connect",
                  testing::testProgramPath()};
  traced.insert(traced.end(), words.begin(), words.end());
  RunOptions options = isolated(home);
  options.setEnv["VEXA_TEST_ACCESS_URL"] = accessURL;
  options.unsetEnv = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  ProgramRun result = testing::runProgram("/usr/bin/strace", traced, options);
  std::ifstream in(trace);
  if (!in) return std::nullopt;
  const std::string calls(std::istreambuf_iterator<char>(in), {});
  // The program's own calls only: a tool it runs (config asks ssh what it
  // makes of the file it wrote) reads what it likes.
  std::set<std::string> others;
  const std::string ownExec = "execve(\"" + testing::testProgramPath() + "\"";
  for (const std::string& line : base::split(calls, '\n')) {
    // strace pads the process ID to five places: "123   execve(...", "12345 execve(...".
    const std::size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) continue;
    const std::size_t call = line.find_first_not_of(' ', digits);
    if (call == std::string::npos) continue;
    if (line.compare(call, 8, "execve(\"") == 0 && line.find(ownExec) == std::string::npos) {
      others.insert(line.substr(0, digits));
    }
  }
  std::string own;
  for (const std::string& line : base::split(calls, '\n')) {
    if (!others.contains(line.substr(0, line.find(' ')))) own += line + "\n";
  }
  return own;
}

// A thread of the program's own (a sanitizer's helper at exit is no thread
// of the process: it is cloned without CLONE_THREAD).
bool startsAThread(const std::string& calls) {
  for (const std::string& line : base::split(calls, '\n')) {
    const bool clone =
        line.find(" clone(") != std::string::npos || line.find(" clone3(") != std::string::npos;
    if (clone && line.find("CLONE_THREAD") != std::string::npos) return true;
  }
  return false;
}

// Screens, the version line, parse errors and the commands that launch
// nothing (the completion script runs at every shell start) end before
// anything the requests need is set up beside the main thread: no thread, no
// TLS library configuration, no trust store, and, with an access service
// known by name, no look-up of that name and no connection.
TEST(Program, CommandsThatLaunchNothingSetUpNothingForTheRequests) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempDir home;
  // A launch that gets as far as a launcher starts the preparation.
  const std::optional<std::string> launch = tracedCalls({"ssh", "no-such-alias"}, home);
  if (!launch || !startsAThread(*launch)) GTEST_SKIP() << "strace cannot follow the program here";
  for (const Words& words :
       {Words{"--version"}, Words{"--help"}, Words{"ssh", "--help"}, Words{"ssh"}, Words{"--bogus"},
        Words{"completion", "bash"}, Words{"completion", "zsh"}, Words{"config"},
        Words{"config", "-l", "someone"}, Words{"proxy", "--help"}}) {
    const std::optional<std::string> calls =
        tracedCalls(words, home, "https://localhost:1/vpn/api/v4");
    ASSERT_TRUE(calls.has_value()) << joined(words);
    EXPECT_FALSE(startsAThread(*calls)) << joined(words) << ":\n" << *calls;
    // The user database may be asked over a Unix socket (nscd); the network
    // may not be.
    for (const char* mark :
         {"openssl.cnf", "/etc/ssl/certs", "/etc/hosts", "/etc/resolv.conf", "sa_family=AF_INET"}) {
      EXPECT_EQ(calls->find(mark), std::string::npos) << joined(words) << ": " << mark;
    }
  }
}

}  // namespace
}  // namespace vexa::cli
