#include "launch/launch_plan.h"

#include "base/text.h"

namespace vexa::launch {

TunnelRequest routeFor(const std::string& host, const char* operate, const std::string& user,
                       const CommonOptions& common) {
  return {host, operate, user, common.ipv6, common.select};
}

std::string shellLine(const ProgramStart& start) {
  // The program is one of the tools' own plain names.
  std::string line = start.program;
  for (const std::string& arg : start.arguments) {
    line += ' ';
    line += base::shellQuote(arg);
  }
  return line;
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

std::vector<std::string> withCommonSshOptions(std::vector<std::string> leading) {
  const std::vector<std::string>& common = commonSshOptions();
  leading.insert(leading.end(), common.begin(), common.end());
  return leading;
}

}  // namespace vexa::launch
