#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_linux.h"
#include "engine/stream_config.h"
#include "http/http.h"
#include "peer/grant.h"
#include "session/uac_bridge.h"

namespace qrc {

class PeerSessionRegistry;
class SessionCapture;

// The engine label (the native capture) and the replacement label (the direct X11 grab).
inline constexpr std::string_view kEngineLabel = "linux-native-ffmpeg";
inline constexpr std::string_view kReplacementLabel = "linux-x11grab-fallback";

// What a session needs from the process, and its timings (tests shorten them).
struct SessionDeps {
  NativeEngine* engine = nullptr;
  PeerSessionRegistry* registry = nullptr;
  SessionCapture* capture = nullptr;  // the engine's capture when absent
  int udpPort = 0;                    // the process-wide UDP port of the media highway
  std::chrono::milliseconds writeTimeout{
      8000};                                  // a viewer that takes no frame for this long is gone
  std::chrono::milliseconds watchdog{60000};  // a native capture must show a frame by then
  std::chrono::milliseconds fallbackRetry{1500};  // between failed or ended video captures
  std::chrono::milliseconds audioRetry{2000};     // between failed or ended recorders
  std::chrono::milliseconds privacyGrace{5000};   // after the last viewer left without "bye"
  // A viewer that sends nothing for this long (no message, no ping) is gone: the viewers ping
  // every 2 s, common WebSocket clients every 20 s, and a throttled browser tab at least once
  // a second.
  std::chrono::milliseconds readIdle{30000};
};

// One viewer's session on an upgraded connection; returns when it has ended and cleaned up.
void HandleRemoteWS(http::ResponseWriter& w, http::Request& r, UACBridge* uac,
                    std::optional<PeerSessionGrant> grant, const SessionDeps& deps);

// Sessions whose WebSocket is up and whose handler has not ended.
int LiveSessionCount();

}  // namespace qrc
