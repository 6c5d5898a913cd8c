#pragma once

// What the session's own files share and its tests reach, beside the folder's interface
// (session/session.h). Other folders never include it (cmake/layers.cmake).

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "engine/engine_linux.h"
#include "engine/stream_config.h"
#include "http/http.h"
#include "session/session.h"

namespace qrc {

// Query parameters as the session reads them.
std::int64_t parseIntQuery(const http::Request& r, std::string_view name, std::int64_t def,
                           std::int64_t lo, std::int64_t hi);
bool parseBoolQuery(const http::Request& r, std::string_view name, bool def);
StreamConfig streamConfigFromQuery(const http::Request& r);

// The effect of a "config" message on the settings.
struct ConfigChange {
  bool videoRestart = false;
  bool audioRestart = false;
  bool monitorChanged = false;
  std::optional<bool> udp;  // present when the message had "udp"
};
ConfigChange applyConfigMessage(StreamConfig& cfg, const nlohmann::json& msg);

std::uint32_t randomUint32();

// The privacy grace: after the last viewer left without "bye", privacy mode goes off after
// `delay` unless a viewer comes first (cancel) or a newer schedule replaces it.
void cancelCleanupGrace();
void scheduleCleanupGrace(std::chrono::milliseconds delay, NativeEngine* engine);

}  // namespace qrc
