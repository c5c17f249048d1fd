#include "cli/command_dispatch.h"

#include <cstdio>
#include <string>
#include <type_traits>

#include "bridge/client_setup.h"
#include "bridge/proxy.h"
#include "bridge/shared_login.h"
#include "cli/completion_data.h"
#include "launch/launch_sequence.h"
#include "launch/launchers.h"

namespace vexa::cli {

namespace {

// Carries out a plan that could be made; a refusal goes back to the front
// end, which reports it.
CommandResult runPlanned(const base::Logger& logger, base::Result<launch::LaunchPlan> plan,
                         std::string_view afterwards = {}) {
  if (!plan) return std::unexpected(LauncherRefusal{plan.error().message, afterwards});
  return launch::runPlan(logger, *plan);
}

// Every launcher the same way: its request to its plan, the plan carried out.
template <class ToolRequest>
CommandResult run(const ToolRequest& request, const base::Logger& logger) {
  return runPlanned(logger, launch::planLaunch(request));
}

CommandResult run(const launch::RsyncRequest& request, const base::Logger& logger) {
  return runPlanned(logger, launch::planLaunch(request), launch::rsyncSyntaxExamples);
}

CommandResult run(const launch::ProxyRequest& request, const base::Logger&) {
  return bridge::runProxy(request);
}

CommandResult run(const launch::OpenRequest& request, const base::Logger&) {
  return bridge::runOpen(request);
}

CommandResult run(const launch::ClientSetupRequest& request, const base::Logger&) {
  return bridge::runClientSetup(request);
}

// Prints a completion script; the shell's name is checked here, the parser
// taking any word, and a wrong one is reported as the parser reports a line.
CommandResult run(const CompletionRequest& request, const base::Logger&) {
  const std::string script = completionScript(request.shell);
  if (script.empty()) {
    const std::string message = std::string(commandTable().name) + ": error: unknown shell '" +
                                request.shell + "' (bash or zsh), try --help\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 1;
  }
  size_t written = std::fwrite(script.data(), 1, script.size(), stdout);
  return std::fflush(stdout) == 0 && written == script.size() ? 0 : 1;
}

// The commands that end on this machine; every other one launches.
template <class AnyRequest>
constexpr bool launches = true;
template <>
constexpr bool launches<launch::ClientSetupRequest> = false;
// The ssh it starts launches, through the proxy.
template <>
constexpr bool launches<launch::OpenRequest> = false;
template <>
constexpr bool launches<CompletionRequest> = false;

}  // namespace

bool makesRequests(const Request& request) {
  return std::visit([](const auto& record) { return launches<std::decay_t<decltype(record)>>; },
                    request);
}

CommandResult runCommand(const Request& request, const base::Logger& logger) {
  return std::visit([&logger](const auto& record) { return run(record, logger); }, request);
}

}  // namespace vexa::cli
