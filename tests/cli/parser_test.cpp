/*
 * Runs the command-line parser against the real command table and checks every way a line can end.
 * `parse` runs `parseCommandLine` and keeps the outcome and the filled values together. Each test
 * then compares the end kind, the chosen command, the whole request or the exact error message.
 * `PrintTo` lets gtest print a `ParsedValues` field by field when a whole-record comparison fails,
 * by visiting whichever request the variant holds. A separate test checks that `tableFaults` finds
 * flags or arguments whose store writes into another command's request.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/command_table.h"

namespace vexa::cli {

// Readable failure output for whole-record comparisons.
void PrintTo(const ParsedValues& v, std::ostream* os) {
  // Renders a word list as "[", then each word through `base::quote` followed by a space, then
  // "]"; an empty list prints as "[]".
  auto list = [](const std::vector<std::string>& words) {
    std::string out = "[";
    for (const auto& w : words)
      out += base::quote(w) + " ";
    return out + "]";
  };
  // Prints only identity and the three common booleans; `std::to_string` turns each bool into 0 or
  // 1.
  auto common = [](const launch::CommonOptions& c) {
    return "identity=" + c.identity + " ipv6=" + std::to_string(c.ipv6) +
           " select=" + std::to_string(c.select) + " debug=" + std::to_string(c.debug);
  };
  // Lambdas have no nameable type, so the visitor holds references to their closure types via
  // `decltype`. Every alternative of the request variant must be callable on this struct, or the
  // `std::visit` below does not compile.
  struct Printer {
    std::ostream& os;
    decltype(list)& words;
    decltype(common)& options;
    void operator()(const launch::SshRequest& r) {
      os << "ssh(" << options(r.common) << "," << r.destination << "," << r.x11 << ","
         << words(r.command) << ")";
    }
    void operator()(const launch::ScpRequest& r) {
      os << "scp(" << options(r.common) << "," << words(r.operands) << ")";
    }
    void operator()(const launch::SshfsRequest& r) {
      os << "sshfs(" << options(r.common) << "," << words(r.operands) << ")";
    }
    void operator()(const launch::SftpRequest& r) {
      os << "sftp(" << options(r.common) << "," << r.batchFile << "," << words(r.destinations)
         << ")";
    }
    void operator()(const launch::RsyncRequest& r) {
      os << "rsync(" << options(r.common) << "," << r.compress << "," << r.dryRun << ","
         << r.deleteExtraneous << "," << r.update << "," << r.timeout << "," << r.exclude << ","
         << words(r.operands) << ")";
    }
    void operator()(const launch::ProxyRequest& r) {
      os << "proxy(" << options(r.common) << "," << r.destination << "," << r.transfer << ","
         << r.fdPass << "," << r.quiet << ")";
    }
    void operator()(const launch::OpenRequest& r) { os << "open(" << r.destination << ")"; }
    void operator()(const launch::ClientSetupRequest& r) {
      os << "config(" << r.user << "," << r.identity << "," << r.unpinned << "," << r.install
         << ")";
    }
    void operator()(const CompletionRequest& r) { os << "completion(" << r.shell << ")"; }
  };
  // The aggregate binds references to the two local lambdas, which outlive the visit because it
  // finishes inside this function.
  std::visit(Printer{*os, list, common}, v.request);
}

namespace {

using Words = std::vector<std::string>;

// Gives each failure message the input line, since the cases run in loops and gtest would not
// otherwise say which one failed.
std::string joined(const Words& words) {
  return base::join(words, " ");
}

struct Parsed {
  ParseOutcome outcome;
  ParsedValues values;
};

// Always parses against the full `commandTable()`, so these tests follow the real table rather
// than a fixture; the values are filled in place while the outcome is returned.
Parsed parse(const Words& words) {
  Parsed parsed;
  parsed.outcome = parseCommandLine(commandTable(), words, parsed.values);
  return parsed;
}

// `command` is compared with the name of the command the outcome points at; `values` is compared
// with the whole parsed record.
struct AcceptCase {
  Words words;
  std::string command;
  ParsedValues values;
};

TEST(Parser, FillsTheValuesOfTheChosenCommand) {
  // Fields left out of a designated initializer keep their defaults, so each expected request
  // names only what the words set; for example `--no-ipv6` gives the same record as no flag at
  // all.
  const std::vector<AcceptCase> cases = {
      {{"ssh", "u@c"}, "ssh", {launch::SshRequest{.destination = "u@c"}}},
      {{"ssh", "-i", "k", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "k"}, .destination = "u@c"}}},
      {{"ssh", "-ik", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "k"}, .destination = "u@c"}}},
      {{"ssh", "--identity=k", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "k"}, .destination = "u@c"}}},
      {{"ssh", "--identity", "k", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "k"}, .destination = "u@c"}}},
      // Everything after the first "=" is the value, further "=" included.
      {{"ssh", "--identity=a=b", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "a=b"}, .destination = "u@c"}}},
      {{"ssh", "--identity=", "u@c"}, "ssh", {launch::SshRequest{.destination = "u@c"}}},
      // A lone dash is a word, not a flag, so it can be a value.
      {{"ssh", "-i", "-", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "-"}, .destination = "u@c"}}},
      {{"ssh", "-6X", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.ipv6 = true}, .destination = "u@c", .x11 = true}}},
      {{"ssh", "-6ik", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "k", .ipv6 = true}, .destination = "u@c"}}},
      {{"ssh", "-X6i", "k", "u@c"},
       "ssh",
       {launch::SshRequest{
           .common = {.identity = "k", .ipv6 = true}, .destination = "u@c", .x11 = true}}},
      // A value letter swallows the rest of its group, letters included.
      {{"ssh", "-i6X", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.identity = "6X"}, .destination = "u@c"}}},
      // Global flags before and after the command name, alone or grouped.
      {{"-D", "-s", "ssh", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.select = true, .debug = true}, .destination = "u@c"}}},
      {{"ssh", "u@c", "-s", "-D"},
       "ssh",
       {launch::SshRequest{.common = {.select = true, .debug = true}, .destination = "u@c"}}},
      {{"ssh", "-Ds6", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.ipv6 = true, .select = true, .debug = true},
                           .destination = "u@c"}}},
      {{"--debug", "ssh", "--select", "u@c"},
       "ssh",
       {launch::SshRequest{.common = {.select = true, .debug = true}, .destination = "u@c"}}},
      // Flags and positional words mixed in any order.
      {{"ssh", "u@c", "-X", "ls", "-6", "/tmp"},
       "ssh",
       {launch::SshRequest{.common = {.ipv6 = true},
                           .destination = "u@c",
                           .x11 = true,
                           .command = {"ls", "/tmp"}}}},
      {{"ssh", "u@c", "--", "ls", "-l"},
       "ssh",
       {launch::SshRequest{.destination = "u@c", .command = {"ls", "-l"}}}},
      {{"ssh", "--", "-odd", "--", "-X"},
       "ssh",
       {launch::SshRequest{.destination = "-odd", .command = {"--", "-X"}}}},
      {{"ssh", "--no-ipv6", "u@c"}, "ssh", {launch::SshRequest{.destination = "u@c"}}},
      {{"ssh", "--no-x11=false", "u@c"},
       "ssh",
       {launch::SshRequest{.destination = "u@c", .x11 = true}}},
      {{"ssh", "--x11=true", "--ipv6=0", "u@c"},
       "ssh",
       {launch::SshRequest{.destination = "u@c", .x11 = true}}},
      {{"--no-debug", "ssh", "u@c"}, "ssh", {launch::SshRequest{.destination = "u@c"}}},
      {{"scp", "-6", "-i", "k", "a", "b", "u@c:/d"},
       "scp",
       {launch::ScpRequest{.common = {.identity = "k", .ipv6 = true},
                           .operands = {"a", "b", "u@c:/d"}}}},
      {{"sshfs", "--ipv6", "u@c:/d", "/mnt"},
       "sshfs",
       {launch::SshfsRequest{.common = {.ipv6 = true}, .operands = {"u@c:/d", "/mnt"}}}},
      {{"sftp", "-b", "batch", "-ik", "u@c", "v@d"},
       "sftp",
       {launch::SftpRequest{
           .common = {.identity = "k"}, .batchFile = "batch", .destinations = {"u@c", "v@d"}}}},
      {{"sftp", "--batchfile=b", "u@c:/x"},
       "sftp",
       {launch::SftpRequest{.batchFile = "b", .destinations = {"u@c:/x"}}}},
      {{"rsync", "-z6", "--dry-run", "--delete", "--update", "--timeout", "30", "--exclude", "*.o",
        "-i", "k", "a", "b", "u@c:/d"},
       "rsync",
       {launch::RsyncRequest{.common = {.identity = "k", .ipv6 = true},
                             .compress = true,
                             .dryRun = true,
                             .deleteExtraneous = true,
                             .update = true,
                             .timeout = 30,
                             .exclude = "*.o",
                             .operands = {"a", "b", "u@c:/d"}}}},
      {{"proxy", "-q", "--fd-pass", "u@c"},
       "proxy",
       {launch::ProxyRequest{.destination = "u@c", .fdPass = true, .quiet = true}}},
      {{"proxy", "--quiet", "--transfer", "u@c"},
       "proxy",
       {launch::ProxyRequest{.destination = "u@c", .transfer = true, .quiet = true}}},
      {{"open", "qinglan-files"}, "open", {launch::OpenRequest{.destination = "qinglan-files"}}},
  };
  // `ASSERT_EQ` stops the test at the first line that does not reach `Run`, so `outcome.command`
  // below is dereferenced only after a successful parse.
  for (const auto& c : cases) {
    Parsed parsed = parse(c.words);
    ASSERT_EQ(parsed.outcome.end, ParseEnd::Run)
        << joined(c.words) << ": " << parsed.outcome.message;
    EXPECT_EQ(parsed.outcome.command->name, c.command) << joined(c.words);
    EXPECT_EQ(parsed.values, c.values) << joined(c.words);
  }
}

// A flag or argument whose store names another command's request would
// drop what the user wrote without a word; the table's check finds it.
TEST(CommandTable, EveryCommandsOwnFlagAndArgumentHasAPlaceInItsRequest) {
  // The shipped table must produce no fault at all, so the expected value is an empty list.
  EXPECT_EQ(tableFaults(commandTable()), std::vector<std::string>{});

  // Built by hand to break the rule in three ways. `scp` stores `compress` into the rsync request
  // and `destination` into the ssh request. `config` stores the common `ipv6` flag into a
  // `ClientSetupRequest`. The `ipv6` flag on `scp` is correct, so it must not be reported.
  AppSpec miswired;
  miswired.name = "t";
  miswired.commands.push_back(
      {"scp",
       "",
       {{"compress", 'z', storeField<&launch::RsyncRequest::compress>, ""},
        {"ipv6", '6', storeCommon<&launch::CommonOptions::ipv6>, ""}},
       {{"operands", true, storeField<&launch::ScpRequest::operands>, ""},
        {"destination", true, storeField<&launch::SshRequest::destination>, ""}},
       BlankRequest::of<launch::ScpRequest>()});
  miswired.commands.push_back({"config",
                               "",
                               {{"ipv6", '6', storeCommon<&launch::CommonOptions::ipv6>, ""}},
                               {},
                               BlankRequest::of<launch::ClientSetupRequest>()});
  // Faults are named "command --long" for flags and "command <argument>" for arguments, in table
  // order: a command's flags, then its arguments, command by command.
  EXPECT_EQ(tableFaults(miswired),
            (std::vector<std::string>{"scp --compress", "scp <destination>", "config --ipv6"}));
}

// The text is read as a decimal number and then truncated toward zero. For example "-2.9" gives -2
// rather than -3, and "1e-3" gives 0.001 and then 0. "9.2e18" still fits in a signed 64-bit value,
// whose maximum is about 9.22e18.
TEST(Parser, ReadsTimeoutAsADecimalNumberTruncatedTowardZero) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"30", 30},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e3", 1000},
      {"1E3", 1000},
      {"0.5", 0},
      {"+7", 7},
      {"007", 7},
      {"1e-3", 0},
      {".5", 0},
      {"3.", 3},
      {"-0", 0},
      {"9.2e18", 9200000000000000000},
  };
  // Each text is tried as `--timeout=TEXT` and, unless it starts with "-", also as `--timeout
  // TEXT`; "-2.9" and "-0" are therefore only tried in the "=" form.
  for (const auto& [text, number] : cases) {
    std::vector<Words> forms = {{"rsync", "--timeout=" + text, "a", "b"}};
    // A separate word that starts with "-" would be read as a flag.
    if (!text.starts_with('-')) forms.push_back({"rsync", "--timeout", text, "a", "b"});
    for (const Words& words : forms) {
      Parsed parsed = parse(words);
      ASSERT_EQ(parsed.outcome.end, ParseEnd::Run)
          << joined(words) << ": " << parsed.outcome.message;
      // `std::get` throws if the request is not an rsync request, which would fail the test
      // instead of silently comparing the wrong field.
      EXPECT_EQ(std::get<launch::RsyncRequest>(parsed.values.request).timeout, number)
          << joined(words);
    }
  }
}

TEST(Parser, RejectsTimeoutWordsThatAreNoUsableNumberAndNamesThem) {
  // Each of these is rejected: the empty value after "=", text with a suffix or spaces,
  // hexadecimal, doubled signs (while "+7" is accepted), nan, inf, and values out of range.
  // "-9.3e18" is below the signed 64-bit minimum, and "9223372036854775808" is 2^63, one past the
  // maximum.
  for (const std::string text : {"abc", "", "2.9s", "1.2.3", " 5", "5 ", "0x10", "+-1", "--3",
                                 "nan", "inf", "1e400", "-9.3e18", "9223372036854775808"}) {
    Parsed parsed = parse({"rsync", "--timeout=" + text, "a", "b"});
    ASSERT_EQ(parsed.outcome.end, ParseEnd::Error) << text;
    // The message must quote the offending text the same way `base::quote` does, so an empty value
    // still shows up as a visible quoted string.
    EXPECT_NE(parsed.outcome.message.find(base::quote(text)), std::string::npos)
        << parsed.outcome.message;
    EXPECT_NE(parsed.outcome.message.find("'--timeout'"), std::string::npos)
        << parsed.outcome.message;
  }
  // The separate-word form gives the same message, shown here in full with both the quoted value
  // and the flag.
  EXPECT_EQ(parse({"rsync", "--timeout", "abc", "a", "b"}).outcome.message,
            "invalid number \"abc\" for flag '--timeout'");
}

struct ErrorCase {
  Words words;
  std::string message;
};

// Messages are compared exactly. The fourth case shows that a bad command word is quoted with its
// quote marks and newline escaped. Unknown words, unknown flags, missing flag values, missing
// arguments, repeats and bad values each have their own wording.
TEST(Parser, ReportsEachKindOfBadLine) {
  const std::vector<ErrorCase> cases = {
      {{"foo"}, "expected command but got \"foo\""},
      {{"-D", "Ssh", "u@c"}, "expected command but got \"Ssh\""},
      {{"-"}, "expected command but got \"-\""},
      {{"say \"hi\"\n"}, "expected command but got \"say \\\"hi\\\"\\n\""},
      {{"help", "foo"}, "expected command but got \"foo\""},
      {{"--bogus"}, "unknown long flag '--bogus'"},
      {{"ssh", "--bogus=1", "u@c"}, "unknown long flag '--bogus'"},
      {{"--identity=k", "ssh", "u@c"}, "unknown long flag '--identity'"},
      {{"ssh", "--no-identity", "u@c"}, "unknown long flag '--no-identity'"},
      {{"rsync", "--no-timeout", "a"}, "unknown long flag '--no-timeout'"},
      {{"ssh", "--compress", "u@c"}, "unknown long flag '--compress'"},
      {{"-i", "k", "ssh", "u@c"}, "unknown short flag '-i'"},
      {{"-6", "ssh", "u@c"}, "unknown short flag '-6'"},
      {{"ssh", "u@c", "ls", "-l"}, "unknown short flag '-l'"},
      {{"ssh", "-6q", "u@c"}, "unknown short flag '-q'"},
      {{"ssh", "-z", "u@c"}, "unknown short flag '-z'"},
      {{"scp", "-X", "a"}, "unknown short flag '-X'"},
      {{"sftp", "-\xc3\xa9", "u@c"}, "unknown short flag '-\xc3\xa9'"},
      {{"ssh", "-i"}, "expected argument for flag '-i'"},
      {{"ssh", "-6i"}, "expected argument for flag '-i'"},
      {{"ssh", "--identity"}, "expected argument for flag '--identity'"},
      {{"ssh", "-i", "-X", "u@c"}, "expected argument for flag '-i'"},
      {{"ssh", "--identity", "--", "u@c"}, "expected argument for flag '--identity'"},
      {{"rsync", "--timeout", "-5", "a"}, "expected argument for flag '--timeout'"},
      {{"ssh"}, "required argument 'destination' not provided"},
      {{"ssh", "-X"}, "required argument 'destination' not provided"},
      {{"scp"}, "required argument 'source ... target' not provided"},
      {{"sshfs", "-6"}, "required argument 'source ... target' not provided"},
      {{"sftp"}, "required argument 'destination' not provided"},
      {{"rsync", "--delete"}, "required argument 'source ... target' not provided"},
      {{"ssh", "-i", "a", "-i", "b", "u@c"}, "flag 'identity' cannot be repeated"},
      {{"ssh", "--identity=a", "-ib", "u@c"}, "flag 'identity' cannot be repeated"},
      {{"ssh", "--ipv6", "--no-ipv6", "u@c"}, "flag 'ipv6' cannot be repeated"},
      {{"-D", "ssh", "u@c", "--debug"}, "flag 'debug' cannot be repeated"},
      {{"-ss"}, "flag 'select' cannot be repeated"},
      {{"rsync", "--dry-run", "--dry-run", "a"}, "flag 'dry-run' cannot be repeated"},
      {{"ssh", "--x11=maybe", "u@c"}, "invalid boolean value \"maybe\" for flag '--x11'"},
      // A repeat is found before a later bad value, and both before a missing argument.
      {{"rsync", "-z", "-z", "--timeout=x"}, "flag 'compress' cannot be repeated"},
      {{"rsync", "--timeout=x"}, "invalid number \"x\" for flag '--timeout'"},
  };
  for (const auto& c : cases) {
    Parsed parsed = parse(c.words);
    // `EXPECT_EQ` rather than `ASSERT_EQ`, so one wrong case does not hide the rest.
    EXPECT_EQ(parsed.outcome.end, ParseEnd::Error) << joined(c.words);
    EXPECT_EQ(parsed.outcome.message, c.message) << joined(c.words);
  }
}

// The expected screen is only meaningful for a `Usage` end; other ends are checked on the end kind
// alone.
struct ExitCase {
  Words words;
  ParseEnd end;
  std::string screen;  // the command whose screen is shown; empty for top-level
};

// With no words, or only global flags, the line ends in the top-level usage screen. "help X" shows
// X's screen and ignores any words after X. `--help` outranks repeats and bad values, but not an
// unknown word, an unknown flag or a flag missing its value. The version flag wins only over what
// comes after it, so an error earlier on the line still ends in `Error`.
TEST(Parser, HelpAndVersionEndTheParseInTheirOrder) {
  const std::vector<ExitCase> cases = {
      {{}, ParseEnd::Usage, ""},
      {{"-D"}, ParseEnd::Usage, ""},
      {{"-D", "-s", "--"}, ParseEnd::Usage, ""},
      {{"--help"}, ParseEnd::Usage, ""},
      {{"-h"}, ParseEnd::Usage, ""},
      {{"-Dh"}, ParseEnd::Usage, ""},
      {{"help"}, ParseEnd::Usage, ""},
      {{"-D", "help"}, ParseEnd::Usage, ""},
      {{"help", "sftp"}, ParseEnd::Usage, "sftp"},
      {{"help", "ssh", "extra", "words"}, ParseEnd::Usage, "ssh"},
      {{"help", "help"}, ParseEnd::Usage, "help"},
      {{"help", "--help"}, ParseEnd::Usage, "help"},
      {{"help", "rsync", "-h"}, ParseEnd::Usage, "rsync"},
      {{"sftp", "--help"}, ParseEnd::Usage, "sftp"},
      {{"--help", "sftp"}, ParseEnd::Usage, "sftp"},
      // --help wins over what is only wrong once the line is complete.
      {{"ssh", "--help"}, ParseEnd::Usage, "ssh"},
      {{"ssh", "-h", "-i", "a", "-i", "b", "u@c"}, ParseEnd::Usage, "ssh"},
      {{"rsync", "--timeout", "abc", "-h", "a"}, ParseEnd::Usage, "rsync"},
      {{"-D", "-D", "-h"}, ParseEnd::Usage, ""},
      {{"ssh", "--help", "--no-help"}, ParseEnd::Error, ""},
      // but not over a word that names nothing or a flag without its value.
      {{"--help", "--bogus"}, ParseEnd::Error, ""},
      {{"--help", "foo"}, ParseEnd::Error, ""},
      {{"ssh", "--help", "-i"}, ParseEnd::Error, ""},
      {{"help", "foo", "--help"}, ParseEnd::Error, ""},
      // The version flag acts where it stands.
      {{"--version"}, ParseEnd::Version, ""},
      {{"-V"}, ParseEnd::Version, ""},
      {{"-DV"}, ParseEnd::Version, ""},
      {{"ssh", "-V"}, ParseEnd::Version, ""},
      {{"--version", "--bogus"}, ParseEnd::Version, ""},
      {{"-V", "foo"}, ParseEnd::Version, ""},
      {{"--help", "-V"}, ParseEnd::Version, ""},
      {{"--bogus", "--version"}, ParseEnd::Error, ""},
      {{"foo", "-V"}, ParseEnd::Error, ""},
      {{"--no-version"}, ParseEnd::Usage, ""},
      {{"--help-long"}, ParseEnd::LongHelp, ""},
      {{"ssh", "--help-man"}, ParseEnd::ManPage, ""},
  };
  for (const auto& c : cases) {
    Parsed parsed = parse(c.words);
    EXPECT_EQ(parsed.outcome.end, c.end) << joined(c.words) << ": " << parsed.outcome.message;
    // Only a `Usage` end names a screen; for other ends the command pointer is not checked.
    if (c.end != ParseEnd::Usage) continue;
    // A null command means the top-level screen, mapped to "" to match how `ExitCase` writes it.
    std::string screen = parsed.outcome.command ? std::string(parsed.outcome.command->name) : "";
    EXPECT_EQ(screen, c.screen) << joined(c.words);
  }
}

}  // namespace
}  // namespace vexa::cli
