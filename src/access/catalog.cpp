// Placeholder until the catalog lands.
#include "access/catalog.h"

namespace vexa::access {
std::vector<cluster> clusters;
CenterKnops centerKnops;
base::Result<CenterKnop> CenterKnops::getCenterKnop(std::string_view host) const {
  return base::fail("'" + std::string(host) + "' is not found in centers.");
}
std::string_view builtinCatalogText() { return "[]"; }
std::pair<std::vector<cluster>, std::optional<base::Error>> decodeClusters(std::string_view) {
  return {{}, std::nullopt};
}
std::pair<std::vector<cluster>, std::optional<base::Error>> getClusters() {
  return decodeClusters(builtinCatalogText());
}
CenterKnops genCenterKnops(const std::vector<cluster>&) { return {}; }
std::string showCenterList(const std::vector<cluster>&) { return ""; }
}  // namespace vexa::access
