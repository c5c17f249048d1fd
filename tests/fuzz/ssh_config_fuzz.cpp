// The OpenSSH client-configuration reader on arbitrary file text, then a few
// lookups. Include lines would reach for the machine's own files (a device
// among them), which is the file layer's concern and no part of the grammar:
// texts that mention the keyword are left out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "launch/ssh_config_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vexa::fuzz::bytesOf(data, size);
  if (vexa::base::toLowerAscii(text).find("include") != std::string::npos) return 0;
  const vexa::launch::SshConfigScope scope{"/nonexistent/.ssh", "/nonexistent", true};
  auto config = vexa::launch::SshConfig::parse(text, "fuzz", scope);
  if (!config) {
    vexa::fuzz::require(config.error().message.starts_with("fuzz"),
                        "a parse error that does not name the file", text);
    return 0;
  }
  for (const char* alias : {"c9", "user@c9", "", "*", "!x"}) {
    for (const char* keyword : {"user", "hostname", "identityfile", "HostName"})
      (void)config->find(alias, keyword);
  }
  return 0;
}
