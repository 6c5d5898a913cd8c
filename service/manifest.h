#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qrc {

// The add-on manifest's content for this start.
// With a TLS certificate, "tls_sha256" names its fingerprint so that a local front end can pin
// it; without one the key is left out.
nlohmann::json addonManifest(long long port, bool engineLoaded, bool system,
                             const std::string& tlsFingerprint = {});

// Writes .quelvor_standalone/addons/remote_core.json into every home that has the per-user
// folder, and into the `userHome` one (creating the folder). Nothing below a home is reached
// through a link; a home where any step is one is skipped. Every failure is silent.
void writeAddonManifest(long long port, bool engineLoaded, bool system, const std::string& userHome,
                        const std::string& homesRoot = "/home",
                        const std::string& tlsFingerprint = {});

// Local time as RFC 3339 with seconds and the zone offset ("Z" for UTC).
std::string rfc3339Now();

}  // namespace qrc
