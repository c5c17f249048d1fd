#include "cli/command_table.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/help_texts.h"

namespace vexa::cli {

bool FlagSpec::isBool() const {
  return std::holds_alternative<std::monostate>(target) ||
         std::holds_alternative<Store<bool>>(target);
}

std::string FlagSpec::placeholder() const {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool ArgSpec::repeatable() const {
  return std::holds_alternative<Store<std::vector<std::string>>>(target);
}

const CommandSpec* AppSpec::findCommand(std::string_view commandName) const {
  for (const auto& command : commands) {
    if (command.name == commandName) return &command;
  }
  return nullptr;
}

namespace {

// A global switch: into the options of a launcher, and into the request of
// config, which refuses it.
template <auto Common, auto Setup>
bool storeSwitch(Request& request, bool on) {
  return storeCommon<Common>(request, on) || storeField<Setup>(request, on);
}

// The words after `help` choose the screen, and the parser reads them
// itself; no request keeps them.
bool readByParser(Request&, std::vector<std::string>) {
  return false;
}

constexpr std::string_view identityHelp =
    "Selects a file from which the identity (private key) for public key authentication is read.";

AppSpec buildTable() {
  using launch::CommonOptions, launch::SshRequest, launch::ScpRequest, launch::SshfsRequest,
      launch::SftpRequest, launch::RsyncRequest, launch::ProxyRequest, launch::ClientSetupRequest;
  // The -i flag of every launcher.
  auto identityFlag = [] {
    return FlagSpec{"identity", 'i', storeCommon<&CommonOptions::identity>, identityHelp,
                    Completion::Path};
  };
  // The -6 flag of every launcher, with its tool's name in the help.
  auto ipv6Flag = [](std::string_view help) {
    return FlagSpec{"ipv6", '6', storeCommon<&CommonOptions::ipv6>, help};
  };
  AppSpec app;
  app.name = "vexa_cloud";
  app.help = progHelp;
  app.flags = {
      {"help",
       'h',
       {},
       "Show context-sensitive help (also try --help-long and --help-man).",
       Completion::None,
       FlagAction::Help},
      {"version", 'V', {}, "Show application version.", Completion::None, FlagAction::Version},
      {"debug", 'D', storeSwitch<&CommonOptions::debug, &ClientSetupRequest::debug>,
       "Enable debug mode."},
      {"select", 's', storeSwitch<&CommonOptions::select, &ClientSetupRequest::select>,
       "select a vpn link route."},
      {"help-long", 0, {}, "Generate long help.", Completion::None, FlagAction::HelpLong, true},
      {"help-man", 0, {}, "Generate a man page.", Completion::None, FlagAction::HelpMan, true},
  };

  app.commands.push_back({
      helpCommandName,
      "Show help.",
      {},
      {{"command", false, readByParser, "Show help on command.", Completion::Command}},
      BlankRequest::answeredByParser(),
  });

  app.commands.push_back({
      "ssh",
      sshHelp,
      {
          identityFlag(),
          {"x11", 'X', storeField<&SshRequest::x11>,
           "Enables X11 forwarding. This can also be specified on a per-host basis in a "
           "configuration file."},
          ipv6Flag("Forces ssh to use IPv6 addresses only."),
      },
      {
          {"destination", true, storeField<&SshRequest::destination>,
           "ssh connects and logs into the specified destination, which may be specified as "
           "either [user@]hostname or a URI of the form ssh://[user@]hostname[:port]. The user "
           "must prove his/her identity to the remote machine using one of several methods",
           Completion::Destination},
          {"command", false, storeField<&SshRequest::command>,
           "If a command is specified, it is executed on the remote host instead of a login "
           "shell."},
      },
      BlankRequest::of<SshRequest>(),
  });

  app.commands.push_back({
      "scp",
      scpHelp,
      {
          identityFlag(),
          ipv6Flag("Forces scp to use IPv6 addresses only."),
      },
      {
          {"source ... target", true, storeField<&ScpRequest::operands>,
           "The source and target may be specified as a local pathname, a remote host with "
           "optional path in the form [user@]host:[path], or a URI in the form "
           "scp://[user@]host[:port][/path].  Local file names can be made explicit using "
           "absolute or relative pathnames to avoid scp treating file names containing ':' as "
           "host specifiers.",
           Completion::Operand},
      },
      BlankRequest::of<ScpRequest>(),
  });

  app.commands.push_back({
      "sshfs",
      sshfsHelp,
      {
          identityFlag(),
          ipv6Flag("Forces sshfs to use IPv6 addresses only."),
      },
      {
          {"source ... target", true, storeField<&SshfsRequest::operands>,
           "sshfs [user@]host:[dir] mountpoint [options]", Completion::Operand},
      },
      BlankRequest::of<SshfsRequest>(),
  });

  app.commands.push_back({
      "sftp",
      sftpHelp,
      {
          identityFlag(),
          ipv6Flag("Forces sftp to use IPv6 addresses only."),
          {"batchfile", 'b', storeField<&SftpRequest::batchFile>,
           "Batch mode reads a series of commands from an input batchfile instead of stdin. ",
           Completion::Path},
      },
      {
          {"destination", true, storeField<&SftpRequest::destinations>,
           "The destination may be specified either as [user@]host[:path] or as a URI in the "
           "form sftp://[user@]host[:port][/path].",
           Completion::Destination},
      },
      BlankRequest::of<SftpRequest>(),
  });

  app.commands.push_back({
      "rsync",
      rsyncHelp,
      {
          identityFlag(),
          ipv6Flag("Forces rsync to use IPv6 addresses only."),
          {"compress", 'z', storeField<&RsyncRequest::compress>,
           "Compress file data during the transfer."},
          {"dry-run", 0, storeField<&RsyncRequest::dryRun>,
           "Show what would have been transferred"},
          {"delete", 0, storeField<&RsyncRequest::deleteExtraneous>,
           "Delete extraneous files from dest dirs"},
          {"update", 0, storeField<&RsyncRequest::update>,
           "skip files that are newer on the receiver"},
          {"timeout", 0, storeField<&RsyncRequest::timeout>, "set I/O timeout in seconds"},
          {"exclude", 0, storeField<&RsyncRequest::exclude>, "exclude files matching PATTERN",
           Completion::Path},
      },
      {
          {"source ... target", true, storeField<&RsyncRequest::operands>,
           "The source and target may be specified as a local pathname, a remote host with "
           "optional path in the form [user@]host:[path], or a URI in the form "
           "rsync://[user@]host[:port][/path].",
           Completion::Operand},
      },
      BlankRequest::of<RsyncRequest>(),
  });

  app.commands.push_back({
      "proxy",
      proxyHelp,
      {
          {"ipv6", '6', storeCommon<&CommonOptions::ipv6>,
           "Asks for relays with IPv6 addresses only."},
          {"transfer", 0, storeField<&ProxyRequest::transfer>,
           "Asks for the route that scp, sftp, sshfs and rsync take instead of the one for "
           "logins."},
          {"fd-pass", 0, storeField<&ProxyRequest::fdPass>,
           "Hands the connection to ssh and ends at once (ssh's ProxyUseFDPass yes)."},
          {"quiet", 'q', storeField<&ProxyRequest::quiet>,
           "Writes a failure on standard error only, never on ssh's terminal (as does "
           "VEXA_CLOUD_PROXY_QUIET=1)."},
      },
      {
          {"destination", true, storeField<&ProxyRequest::destination>,
           "user@center, a center, or an alias from ~/.ssh/config; from ssh: %r@%h.",
           Completion::Center},
      },
      BlankRequest::of<ProxyRequest>(),
      true,
  });

  app.commands.push_back({
      "open",
      openHelp,
      {
          {"ahead", 0, storeField<&launch::OpenRequest::ahead>,
           "For the Match exec of a transfer alias (config writes it): starts the login when no "
           "shared login answers at the socket AHEAD, silently, with status 0.",
           Completion::Path},
      },
      {
          {"destination", true, storeField<&launch::OpenRequest::destination>,
           "A center as ssh knows it from vexa_cloud config (CENTER, CENTER-files), or "
           "user@CENTER.",
           Completion::Destination},
      },
      BlankRequest::of<launch::OpenRequest>(),
      true,
  });

  app.commands.push_back({
      "config",
      configHelp,
      {
          {"user", 'l', storeField<&ClientSetupRequest::user>,
           "The account on the centers, written as User."},
          {"identity", 'i', storeField<&ClientSetupRequest::identity>,
           "The identity (private key) file, written as IdentityFile.", Completion::Path},
          {"unpinned", 0, storeField<&ClientSetupRequest::unpinned>,
           "Centers (comma-separated, or all) whose login nodes do not share one host key: "
           "their keys are not pinned.",
           Completion::CenterList},
          {"install", 0, storeField<&ClientSetupRequest::install>,
           "Also puts the Include line at the top of ~/.ssh/config, once, keeping a backup."},
          {"reset", 0, storeField<&ClientSetupRequest::reset>,
           "Forgets the options the last run was given; without it, each one not given now "
           "is kept."},
      },
      {},
      BlankRequest::of<ClientSetupRequest>(),
      true,
  });

  app.commands.push_back({
      "completion",
      completionHelp,
      {},
      {
          {"shell", true, storeField<&CompletionRequest::shell>, "bash or zsh."},
      },
      BlankRequest::of<CompletionRequest>(),
      true,
  });
  return app;
}

}  // namespace

const AppSpec& commandTable() {
  static const AppSpec table = buildTable();
  return table;
}

std::vector<std::string> tableFaults(const AppSpec& app) {
  std::vector<std::string> faults;
  // Each store is tried on a fresh request of its command with a value of
  // its type; one that finds no place in it would drop what the user wrote.
  auto takes = [](const auto& target, const BlankRequest& blank) {
    return std::visit(
        [&blank](auto store) {
          Request request = blank();
          using S = decltype(store);
          if constexpr (std::is_same_v<S, std::monostate>) {
            return true;
          } else if constexpr (std::is_same_v<S, Store<bool>>) {
            return store(request, true);
          } else if constexpr (std::is_same_v<S, Store<std::int64_t>>) {
            return store(request, std::int64_t{1});
          } else if constexpr (std::is_same_v<S, Store<std::string>>) {
            return store(request, std::string("x"));
          } else {
            return store(request, std::vector<std::string>{"x"});
          }
        },
        target);
  };
  for (const CommandSpec& command : app.commands) {
    if (!command.blank.exists()) continue;
    for (const FlagSpec& flag : command.flags) {
      if (!takes(flag.target, command.blank))
        faults.push_back(std::string(command.name) + " --" + std::string(flag.name));
    }
    for (const ArgSpec& arg : command.args) {
      if (!takes(arg.target, command.blank))
        faults.push_back(std::string(command.name) + " <" + std::string(arg.name) + ">");
    }
  }
  return faults;
}

}  // namespace vexa::cli
