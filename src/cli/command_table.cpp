#include "cli/command_table.h"

#include <cstdio>
#include <string>

#include "cli/help_texts.h"
#include "cli/usage.h"
#include "launch/client_setup.h"
#include "launch/launchers.h"
#include "launch/proxy.h"

namespace vexa::cli {

bool FlagSpec::isBool() const {
  return std::holds_alternative<std::monostate>(target) ||
         std::holds_alternative<bool ParsedValues::*>(target);
}

std::string FlagSpec::placeholder() const {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool ArgSpec::repeatable() const {
  return std::holds_alternative<std::vector<std::string> ParsedValues::*>(target);
}

const CommandSpec* AppSpec::findCommand(std::string_view commandName) const {
  for (const auto& command : commands) {
    if (command.name == commandName) return &command;
  }
  return nullptr;
}

namespace {

// Runs a launcher that could be built; a refusal goes back to the front end,
// which reports it.
template <class Launcher>
CommandResult runLauncher(base::Result<Launcher> launcher, std::string_view afterwards = {}) {
  if (!launcher) return std::unexpected(LauncherRefusal{launcher.error().message, afterwards});
  return launcher->Run();
}

// The parser answers `help` with a screen before anything is dispatched; this
// says the same should a caller dispatch it all the same.
CommandResult runHelp(const ParsedValues& v, const base::Logger&) {
  const AppSpec& app = commandTable();
  const CommandSpec* named = v.helpCommands.empty() ? nullptr : app.findCommand(v.helpCommands[0]);
  const std::string screen = named ? commandUsage(app, *named) : topUsage(app);
  std::fwrite(screen.data(), 1, screen.size(), stderr);
  return 0;
}

CommandResult runSsh(const ParsedValues& v, const base::Logger& logger) {
  return runLauncher(launch::newSSHCommand(logger, v.sshDestination, v.sshIdentity, v.isSelect,
                                           v.sshIPv6, v.sshX11, v.debug, v.sshArgs));
}

CommandResult runScp(const ParsedValues& v, const base::Logger& logger) {
  return runLauncher(
      launch::newScpCommand(logger, v.scpIdentity, v.scpIPv6, v.isSelect, v.debug, v.scpArgs));
}

CommandResult runSshfs(const ParsedValues& v, const base::Logger& logger) {
  return runLauncher(launch::newSshfsCommand(logger, v.sshfsIdentity, v.sshfsIPv6, v.isSelect,
                                             v.debug, v.sshfsArgs));
}

CommandResult runSftp(const ParsedValues& v, const base::Logger& logger) {
  return runLauncher(launch::newSftpCommand(logger, v.sftpIdentity, v.sftpBatch, v.sftpIPv6,
                                            v.isSelect, v.debug, v.sftpArgs));
}

CommandResult runRsync(const ParsedValues& v, const base::Logger& logger) {
  return runLauncher(
      launch::newRsyncCommand(logger, v.rsyncExclude, v.rsyncTimeout, v.rsyncIdentity, v.rsyncIPv6,
                              v.rsyncCompress, v.rsyncDryRun, v.rsyncDelete, v.rsyncUpdate,
                              v.isSelect, v.debug, v.rsyncArgs),
      launch::rsyncSyntaxExamples);
}

CommandResult runProxy(const ParsedValues& v, const base::Logger&) {
  return launch::runProxy(
      {v.proxyDestination, v.isSelect, v.proxyIPv6, v.proxyTransfer, v.proxyFdPass, v.debug});
}

CommandResult runConfig(const ParsedValues& v, const base::Logger&) {
  return launch::runClientSetup(
      {v.configUser, v.configIdentity, v.configUnpinned, v.configInstall});
}

constexpr std::string_view identityHelp =
    "Selects a file from which the identity (private key) for public key authentication is read.";

AppSpec buildTable() {
  using P = ParsedValues;
  AppSpec app;
  app.name = "vexa_cloud";
  app.help = progHelp;
  app.flags = {
      {"help",
       'h',
       {},
       "Show context-sensitive help (also try --help-long and --help-man).",
       FlagAction::Help},
      {"version", 'V', {}, "Show application version.", FlagAction::Version},
      {"debug", 'D', &P::debug, "Enable debug mode."},
      {"select", 's', &P::isSelect, "select a vpn link route."},
      {"help-long", 0, {}, "Generate long help.", FlagAction::HelpLong, true},
      {"help-man", 0, {}, "Generate a man page.", FlagAction::HelpMan, true},
  };

  app.commands.push_back({
      helpCommandName,
      "Show help.",
      {},
      {{"command", false, &P::helpCommands, "Show help on command."}},
      runHelp,
  });

  app.commands.push_back({
      "ssh",
      sshHelp,
      {
          {"identity", 'i', &P::sshIdentity, identityHelp},
          {"x11", 'X', &P::sshX11,
           "Enables X11 forwarding. This can also be specified on a per-host basis in a "
           "configuration file."},
          {"ipv6", '6', &P::sshIPv6, "Forces ssh to use IPv6 addresses only."},
      },
      {
          {"destination", true, &P::sshDestination,
           "ssh connects and logs into the specified destination, which may be specified as "
           "either [user@]hostname or a URI of the form ssh://[user@]hostname[:port]. The user "
           "must prove his/her identity to the remote machine using one of several methods"},
          {"command", false, &P::sshArgs,
           "If a command is specified, it is executed on the remote host instead of a login "
           "shell."},
      },
      runSsh,
  });

  app.commands.push_back({
      "scp",
      scpHelp,
      {
          {"identity", 'i', &P::scpIdentity, identityHelp},
          {"ipv6", '6', &P::scpIPv6, "Forces scp to use IPv6 addresses only."},
      },
      {
          {"source ... target", true, &P::scpArgs,
           "The source and target may be specified as a local pathname, a remote host with "
           "optional path in the form [user@]host:[path], or a URI in the form "
           "scp://[user@]host[:port][/path].  Local file names can be made explicit using "
           "absolute or relative pathnames to avoid scp treating file names containing ':' as "
           "host specifiers."},
      },
      runScp,
  });

  app.commands.push_back({
      "sshfs",
      sshfsHelp,
      {
          {"identity", 'i', &P::sshfsIdentity, identityHelp},
          {"ipv6", '6', &P::sshfsIPv6, "Forces sshfs to use IPv6 addresses only."},
      },
      {
          {"source ... target", true, &P::sshfsArgs,
           "sshfs [user@]host:[dir] mountpoint [options]"},
      },
      runSshfs,
  });

  app.commands.push_back({
      "sftp",
      sftpHelp,
      {
          {"identity", 'i', &P::sftpIdentity, identityHelp},
          {"ipv6", '6', &P::sftpIPv6, "Forces sftp to use IPv6 addresses only."},
          {"batchfile", 'b', &P::sftpBatch,
           "Batch mode reads a series of commands from an input batchfile instead of stdin. "},
      },
      {
          {"destination", true, &P::sftpArgs,
           "The destination may be specified either as [user@]host[:path] or as a URI in the "
           "form sftp://[user@]host[:port][/path]."},
      },
      runSftp,
  });

  app.commands.push_back({
      "rsync",
      rsyncHelp,
      {
          {"identity", 'i', &P::rsyncIdentity, identityHelp},
          {"ipv6", '6', &P::rsyncIPv6, "Forces rsync to use IPv6 addresses only."},
          {"compress", 'z', &P::rsyncCompress, "Compress file data during the transfer."},
          {"dry-run", 0, &P::rsyncDryRun, "Show what would have been transferred"},
          {"delete", 0, &P::rsyncDelete, "Delete extraneous files from dest dirs"},
          {"update", 0, &P::rsyncUpdate, "skip files that are newer on the receiver"},
          {"timeout", 0, &P::rsyncTimeout, "set I/O timeout in seconds"},
          {"exclude", 0, &P::rsyncExclude, "exclude files matching PATTERN"},
      },
      {
          {"source ... target", true, &P::rsyncArgs,
           "The source and target may be specified as a local pathname, a remote host with "
           "optional path in the form [user@]host:[path], or a URI in the form "
           "rsync://[user@]host[:port][/path]."},
      },
      runRsync,
  });

  app.commands.push_back({
      "proxy",
      proxyHelp,
      {
          {"ipv6", '6', &P::proxyIPv6, "Asks for relays with IPv6 addresses only."},
          {"transfer", 0, &P::proxyTransfer,
           "Asks for the route that scp, sftp, sshfs and rsync take instead of the one for "
           "logins."},
          {"fd-pass", 0, &P::proxyFdPass,
           "Hands the connection to ssh and ends at once (ssh's ProxyUseFDPass yes)."},
      },
      {
          {"destination", true, &P::proxyDestination,
           "user@center, a center, or an alias from ~/.ssh/config; from ssh: %r@%h."},
      },
      runProxy,
      true,
  });

  app.commands.push_back({
      "config",
      configHelp,
      {
          {"user", 'l', &P::configUser, "The account on the centers, written as User."},
          {"identity", 'i', &P::configIdentity,
           "The identity (private key) file, written as IdentityFile."},
          {"unpinned", 0, &P::configUnpinned,
           "Centers (comma-separated, or all) whose login nodes do not share one host key: "
           "their keys are not pinned."},
          {"install", 0, &P::configInstall,
           "Also puts the Include line at the top of ~/.ssh/config, once, keeping a backup."},
      },
      {},
      runConfig,
      true,
  });
  return app;
}

}  // namespace

const AppSpec& commandTable() {
  static const AppSpec table = buildTable();
  return table;
}

}  // namespace vexa::cli
