#pragma once

#include <string>

namespace qrc {

// Values a deployment chooses: built-in defaults from the build, overridable at start-up by
// the environment so that a deployment and the tests need no rebuild.
struct DeploymentSettings {
  // The DNS name of the service: the Host and Origin tests accept it.
  std::string serviceDomain;
};

// Build defaults, then QUELVOR_SERVICE_DOMAIN when set and not empty.
DeploymentSettings LoadDeploymentSettings();

// The process-wide settings; the build defaults until InstallDeploymentSettings is called
// (once, at start-up, before any thread reads them).
const DeploymentSettings& Settings();
void InstallDeploymentSettings(DeploymentSettings s);

}  // namespace qrc
