#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "engine/engine_linux.h"
#include "engine/input/input_book.h"
#include "engine/monitors.h"

namespace qrc {

// A JSON number truncated toward zero (saturated at the ends of the 64-bit range); 0 for
// anything else.
std::int64_t asInt(const nlohmann::json& v);

// Mouse and keyboard messages of a viewer, on the monitor the session shows.
void dispatchNativeInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon);
// Pen messages.
void dispatchPenInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon);

// The button a message presses or releases (as dispatch reads it), if it leaves one held or
// lets one go: a down, an up, a pen's down or up. Clicks press and release at once.
struct ButtonChange {
  int button = 0;
  bool down = false;
};
std::optional<ButtonChange> buttonChangeOf(const nlohmann::json& msg);

// How a session lets go of what it holds: a button up through the engine.
InputBook::Releaser sessionInputReleaser(NativeEngine* engine);

}  // namespace qrc
