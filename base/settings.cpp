#include "base/settings.h"

#include <cstdlib>

#include "base/strings.h"

#ifndef QRC_DEFAULT_SERVICE_DOMAIN
#error "QRC_DEFAULT_SERVICE_DOMAIN must come from the build"
#endif

namespace qrc {
namespace {
DeploymentSettings& current() {
  static DeploymentSettings s{QRC_DEFAULT_SERVICE_DOMAIN};
  return s;
}
}  // namespace

DeploymentSettings LoadDeploymentSettings() {
  DeploymentSettings s{QRC_DEFAULT_SERVICE_DOMAIN};
  if (const char* d = std::getenv("QUELVOR_SERVICE_DOMAIN")) {
    const auto v = AsciiLower(TrimSpace(d));
    if (!v.empty()) s.serviceDomain = v;
  }
  return s;
}

const DeploymentSettings& Settings() {
  return current();
}
void InstallDeploymentSettings(DeploymentSettings s) {
  current() = std::move(s);
}

}  // namespace qrc
