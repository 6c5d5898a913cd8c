#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "vdd/vdd_linux.h"

namespace qrc {

// One reply line of the GNOME virtual display daemon.
struct gnomeVDDResp {
  bool ok = false;
  std::int64_t count = 0;
  std::vector<gnomeVirtualMonInfo> monitors;  // oldest first
  std::string error;
  bool operator==(const gnomeVDDResp&) const = default;
};

// A reply line decoded; fails ("invalid gnome vdd daemon reply") when it is not a reply. A
// connector name outside [A-Za-z0-9._-] (at most 64 bytes) makes the whole reply invalid: it
// travels on into helper command lines and Mutter calls.
Result<gnomeVDDResp> decodeGnomeVDDResp(std::string_view line);

// The daemon's answers are bounded although it bounds its own steps: a daemon that stops
// answering must not hold the virtual display operation lock. A healthy one writes its first
// line once it is on the session bus and answers a "set" of four in seconds.
struct GnomeVDDTimeouts {
  std::chrono::milliseconds start{15000};     // the first line
  std::chrono::milliseconds reply{60000};     // the reply to a request
  std::chrono::milliseconds write{2000};      // room in its input for a request
  std::chrono::milliseconds quitGrace{1200};  // after the quit line, before SIGTERM
  std::chrono::milliseconds termGrace{400};   // after SIGTERM, before SIGKILL
};
void setGnomeVDDTimeouts(GnomeVDDTimeouts t);
// The program the daemon runs; tests give fakes. Empty: the embedded daemon.
void SetGnomeVDDDaemonProgram(std::string text);

// Longest accepted reply line.
inline constexpr std::size_t kGnomeVDDMaxLine = std::size_t{512} << 10;

// These four run under the virtual display operation lock (VddOperationMutex), hence the
// suffix; SendGnomeVDDInput takes only the pipe lock.
// Starts the daemon unless it runs.
Status ensureGnomeVDDDaemonLocked();
// One request and its reply (a reply with "ok": false fails with its "error" text); the active
// GNOME virtual monitor list follows every reply.
Result<gnomeVDDResp> CallGnomeVDDDaemonLocked(const nlohmann::json& request);
// Stops the daemon: the quit line, then SIGTERM to its group, then SIGKILL.
void ShutdownGnomeVDDDaemonLocked();
// One input line for the virtual monitor of `connector` (the newest when empty); never starts
// the daemon, reads no reply. True when written.
bool SendGnomeVDDInput(const std::string& line, const std::string& connector = {});
// Whether a daemon process is held (for tests).
bool gnomeVDDDaemonRunningLocked();

}  // namespace qrc
