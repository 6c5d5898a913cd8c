#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "engine/engine_linux.h"
#include "engine/stream_config.h"

namespace qrc {

// A GNOME virtual monitor streamed straight from Mutter by the GNOME virtual stream helper, at
// the monitor's own size. While it runs, the engine's Wayland input goes to the GNOME virtual
// display daemon, which owns the monitor's RemoteDesktop session. `engine` may be null.
Status runGnomeVirtualDisplayStream(std::stop_token ctx, NativeEngine* engine,
                                    const std::string& connector, std::int64_t width,
                                    std::int64_t height, const FrameFunc& frame,
                                    const CaptureRecord& rec, StreamControl* control = nullptr);

// The helper's command-line arguments after the program: connector, width, height, frame
// rate, kbit/s and "1"/"0" for 4:4:4 (`cfg` as a capture record holds it, already clamped;
// the kbit/s are `startKbps` when above 0, the record's start rate).
std::vector<std::string> gnomeVirtualStreamArgs(const std::string& connector, std::int64_t width,
                                                std::int64_t height, const StreamConfig& cfg,
                                                std::int64_t startKbps = 0);

// The program the helper runs; tests give fakes. Empty: the embedded helper.
void setGnomeVirtualStreamProgram(std::string text);

}  // namespace qrc
