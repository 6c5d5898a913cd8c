#pragma once

// What monitors.cpp shares with the folder's tests and the fuzzers, beside engine/monitors.h.
// Other folders never include it (cmake/layers.cmake).

#include <optional>
#include <string>
#include <vector>

#include "engine/monitors.h"

namespace qrc {

// The stand-in when no tool answers: DISPLAY0, 1920x1080 at (0, 0), 60 Hz, primary.
MonitorInfo fallbackMonitor();

// Parsers of each tool's output; an empty list when the output says nothing usable.
std::vector<MonitorInfo> parseHyprlandJSON(const std::string& text);
std::vector<MonitorInfo> parseGdctlText(const std::string& text);
std::vector<MonitorInfo> parseWlrRandrJSON(const std::string& text);
// `query` is the output of xrandr --query and `listmonitors` that of --listmonitors; an
// absent one is a command that failed.
std::vector<MonitorInfo> parseXrandrText(const std::optional<std::string>& query,
                                         const std::optional<std::string>& listmonitors);

}  // namespace qrc
