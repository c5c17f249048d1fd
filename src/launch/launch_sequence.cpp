#include "launch/launch_sequence.h"

#include <chrono>
#include <thread>
#include <utility>

#include "access/knop.h"
#include "access/relay_choice.h"
#include "access/vpn_query.h"
#include "base/endpoints.h"
#include "base/text.h"
#include "launch/process_runner.h"
#include "launch/rsync_monitor.h"

namespace vexa::launch {

LaunchResult<Tunnel> openTunnel(const TunnelRequest& request, const access::Catalog& catalog) {
  using Step = LaunchFailure::Step;
  base::Result<access::CenterKnop> center = catalog.centerKnops.getCenterKnop(request.host);
  if (!center) return std::unexpected(LaunchFailure{Step::Center, center.error()});

  access::queryVPN query = access::newQueryVPN(base::accessBaseURL(), center->name, request.operate,
                                               request.user, request.ipv6, request.select);
  query.terminal = request.terminal;
  // The caller's own refusal ends the query like a failure of it; where it
  // came from tells the two apart.
  bool unwanted = false;
  if (request.stillWanted) {
    query.beforeTunnelQuery = [&request, &unwanted]() -> base::Status {
      base::Status wanted = request.stillWanted();
      unwanted = !wanted;
      return wanted;
    };
  }
  // The ticket's connection is set up while the relay node is chosen, which
  // leaves the processor to the route query before and costs the ticket no
  // handshake later; only the ticket itself waits until it is due.
  std::shared_ptr<access::HeldPost> knopConnection;
  if (center->knop)
    query.whileChoosing = [&knopConnection] { knopConnection = access::openKnopConnection(); };
  base::Result<access::VPN> vpn = query.GetVpnInfo();
  if (!vpn) {
    return std::unexpected(LaunchFailure{unwanted ? Step::NotWanted : Step::Route, vpn.error()});
  }
  return Tunnel{*center, *vpn, std::move(knopConnection)};
}

LaunchResult<void> announceTunnel(const Tunnel& tunnel) {
  if (!tunnel.center.knop) return {};
  base::Result<int> answer =
      access::VexaKonp(access::knopTicket(tunnel.vpn), tunnel.knopConnection.get());
  if (!answer) return std::unexpected(LaunchFailure{LaunchFailure::Step::Ticket, answer.error()});
  return {};
}

void logLaunchFailure(const base::Logger& logger, const LaunchFailure& failure,
                      const access::Terminal& terminal, const access::Catalog& catalog) {
  // Leaving the relay prompt is the user's own choice: nothing to report.
  if (access::isQuitAtPrompt(failure.error)) return;
  if (failure.step == LaunchFailure::Step::Refusal) {
    logger.Err(failure.error.message);
    return;
  }
  logger.Msg(failure.error.message);
  if (failure.step == LaunchFailure::Step::Center) {
    access::showUnknownCenterHelp(*terminal.out, catalog.clusters);
  }
}

namespace {

// The same tunnel and line every time: no new query, no new ticket.
int runUntilSuccess(const base::Logger& logger, const std::string& line) {
  RestartPacing pacing;
  for (;;) {
    const RsyncRun run = RsyncCommandMonitor(logger, line);
    if (run.succeeded()) return 0;
    // The launcher was asked to end, and the run was ended with it.
    if (run.stopSignal != 0) return run.status;
    if (std::optional<std::string> why = restartCannotHelp(run.status)) {
      logger.Msg(*why);
      return run.status;
    }
    // Logins that fail at once, restarted at once, add up to a storm that
    // login nodes answer by banning the address.
    std::this_thread::sleep_for(std::chrono::nanoseconds(pacing.pauseAfter(run.lasted)));
    logger.Msg(rsyncRestartText());
  }
}

}  // namespace

std::string shellLine(const ProgramStart& start) {
  // The program is one of the tools' own plain names.
  std::string line = start.program;
  for (const std::string& arg : start.arguments) {
    line += ' ';
    line += base::shellQuote(arg);
  }
  return line;
}

LaunchResult<int> carryOut(const base::Logger& logger, const LaunchPlan& plan) {
  using Step = LaunchFailure::Step;
  LaunchResult<Tunnel> tunnel = openTunnel(plan.route);
  if (!tunnel) return std::unexpected(std::move(tunnel.error()));
  if (plan.refusal) return std::unexpected(LaunchFailure{Step::Refusal, {*plan.refusal}});
  const Start start = plan.start(tunnel->vpn);
  if (plan.route.stillWanted) {
    if (base::Status wanted = plan.route.stillWanted(); !wanted) {
      return std::unexpected(LaunchFailure{Step::NotWanted, wanted.error()});
    }
  }
  if (LaunchResult<void> announced = announceTunnel(*tunnel); !announced) {
    return std::unexpected(std::move(announced.error()));
  }
  if (const auto* step = std::get_if<FinalStep>(&start)) return (*step)();
  const auto& program = std::get<ProgramStart>(start);
  if (program.runs == RunPolicy::RestartUntilSuccess) {
    return runUntilSuccess(logger, shellLine(program));
  }
  return cmdRun(logger, program.program, program.arguments);
}

int runPlan(const base::Logger& logger, const LaunchPlan& plan) {
  LaunchResult<int> outcome = carryOut(logger, plan);
  if (outcome) return *outcome;
  logLaunchFailure(logger, outcome.error(), plan.route.terminal);
  return kStatusLaunchFailed;
}

std::string remoteOperand(const std::string& user, const std::string& address,
                          const std::string& path, bool ipv6Only) {
  // An IPv6 literal needs its brackets whatever the flags: without them the
  // tools split the host at its first colon.
  if (ipv6Only || base::contains(address, ':')) return user + "@[" + address + "]:" + path;
  return user + "@" + address + ":" + path;
}

const std::vector<std::string>& commonSshOptions() {
  static const std::vector<std::string> words = {"-o", "StrictHostKeyChecking=no",
                                                 "-o", "UserKnownHostsFile=/dev/null",
                                                 "-o", "IdentitiesOnly=yes"};
  return words;
}

}  // namespace vexa::launch
