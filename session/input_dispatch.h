#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/engine_linux.h"
#include "engine/monitors.h"

namespace qrc {

// A JSON number truncated toward zero; 0 for anything else.
std::int64_t asInt(const nlohmann::json& v);

// Mouse and keyboard messages of a viewer, on the monitor the session shows.
void dispatchNativeInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon);
// Pen messages.
void dispatchPenInput(NativeEngine* engine, const nlohmann::json& msg, const MonitorInfo& mon);

// Whether the key combination `keys` is the secure attention sequence (ctrl+alt+del).
bool comboIsSecureAttention(std::string_view keys);

}  // namespace qrc
