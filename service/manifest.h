#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qrc {

// The add-on manifest's content for this start.
nlohmann::json addonManifest(long long port, bool engineLoaded, bool system);

// Writes .quelvor_standalone/addons/remote_core.json into every home that has the per-user
// folder, and into the `userHome` one (creating the folder). Nothing below a home is reached
// through a link; a home where any step is one is skipped. Every failure is silent.
void writeAddonManifest(long long port, bool engineLoaded, bool system, const std::string& userHome,
                        const std::string& homesRoot = "/home");

// Local time as RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Now();

}  // namespace qrc
