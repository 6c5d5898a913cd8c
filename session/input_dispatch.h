#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/engine_linux.h"
#include "engine/monitors.h"

namespace qrc {

// A JSON number truncated toward zero (saturated at the ends of the 64-bit range); 0 for
// anything else.
std::int64_t asInt(const nlohmann::json& v);

// Mouse and keyboard messages of a viewer, on the monitor the session shows.
void dispatchNativeInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon);
// Pen messages.
void dispatchPenInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon);

// Whether injecting the key combination `keys` would press Control, Alt and Delete together
// (the secure attention sequence), in any order and in any spelling that injection maps to
// them: left or right keys, the keypad's Delete, the names of either injection path.
bool comboIsSecureAttention(std::string_view keys);

}  // namespace qrc
