#include "launch/launch_sequence.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "access/knop.h"
#include "access/relay_choice.h"
#include "access/vpn_query.h"
#include "base/endpoints.h"
#include "launch/process_runner.h"
#include "launch/rsync_monitor.h"

namespace vexa::launch {

using Step = LaunchFailure::Step;

LaunchResult<Tunnel> openTunnel(const TunnelRequest& request, const access::Catalog& catalog) {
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
  if (!answer) return std::unexpected(LaunchFailure{Step::Ticket, answer.error()});
  return {};
}

namespace {

// The last question before the ticket: a launch nobody waits for any more
// spends no ticket.
LaunchResult<void> announceIfWanted(const TunnelRequest& route, const Tunnel& tunnel) {
  if (route.stillWanted) {
    if (base::Status wanted = route.stillWanted(); !wanted) {
      return std::unexpected(LaunchFailure{Step::NotWanted, wanted.error()});
    }
  }
  return announceTunnel(tunnel);
}

}  // namespace

LaunchResult<ProgramStart> prepareLaunch(const LaunchPlan& plan, const access::Catalog& catalog) {
  LaunchResult<Tunnel> tunnel = openTunnel(plan.route, catalog);
  if (!tunnel) return std::unexpected(std::move(tunnel.error()));
  base::Result<ProgramStart> start = plan.start(tunnel->vpn);
  if (!start) return std::unexpected(LaunchFailure{Step::Refusal, std::move(start.error())});
  if (LaunchResult<void> announced = announceIfWanted(plan.route, *tunnel); !announced) {
    return std::unexpected(std::move(announced.error()));
  }
  return std::move(*start);
}

LaunchResult<access::VPN> prepareTunnel(const TunnelRequest& route,
                                        const access::Catalog& catalog) {
  LaunchResult<Tunnel> tunnel = openTunnel(route, catalog);
  if (!tunnel) return std::unexpected(std::move(tunnel.error()));
  if (LaunchResult<void> announced = announceIfWanted(route, *tunnel); !announced) {
    return std::unexpected(std::move(announced.error()));
  }
  return std::move(tunnel->vpn);
}

void logLaunchFailure(const base::Logger& logger, const LaunchFailure& failure,
                      const access::Terminal& terminal, const access::Catalog& catalog) {
  // Leaving the relay prompt is the user's own choice: nothing to report.
  if (access::isQuitAtPrompt(failure.error)) return;
  if (failure.step == Step::Refusal) {
    logger.Err(failure.error.message);
    return;
  }
  logger.Msg(failure.error.message);
  if (failure.step == Step::Center) {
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

// Whether what the plan starts is on PATH, asked before anything goes over
// the network: a launch that cannot start would otherwise spend a tunnel and
// a ticket first. A missing program is told as its start tells it, with the
// same status. The rsync line needs the shell and rsync both, looked up in
// the order the run meets them.
std::optional<int> missingProgram(const base::Logger& logger, const LaunchPlan& plan) {
  if (plan.runs == RunPolicy::Once) {
    base::Result<std::string> path = lookPath(plan.program);
    if (!path) return logNotFound(logger, plan.program, path.error());
    return std::nullopt;
  }
  for (const std::string& name : {std::string(kRsyncShell), plan.program}) {
    base::Result<std::string> path = lookPath(name);
    if (!path) {
      logger.Msg(path.error().message);
      logger.Msg(restartCannotHelp(kStatusNotFound).value_or(""));
      return kStatusNotFound;
    }
  }
  return std::nullopt;
}

}  // namespace

int startProgram(const base::Logger& logger, const ProgramStart& start) {
  if (start.runs == RunPolicy::RestartUntilSuccess) {
    return runUntilSuccess(logger, shellLine(start));
  }
  return cmdRun(logger, start.program, start.arguments);
}

int runPlan(const base::Logger& logger, const LaunchPlan& plan) {
  if (std::optional<int> status = missingProgram(logger, plan)) return *status;
  LaunchResult<ProgramStart> start = prepareLaunch(plan);
  if (!start) {
    logLaunchFailure(logger, start.error(), plan.route.terminal);
    return kStatusLaunchFailed;
  }
  return startProgram(logger, *start);
}

}  // namespace vexa::launch
