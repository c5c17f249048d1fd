#include "cli/own_version.h"

#include <string_view>

#include "base/build_config.h"
#include "base/build_info.h"

namespace vexa::cli {

std::string VersionString() {
  return "vexa_cloud Version " + std::string(base::Version) + "-" + base::Githash + " (" +
         base::Buildstamp + ")";
}

ManPageStamp ownManPageStamp() {
  const std::string_view stamp = base::Buildstamp;
  return {base::Version, stamp.substr(0, stamp.find('_'))};
}

}  // namespace vexa::cli
