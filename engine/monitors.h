#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qrc {

// One monitor of the desktop. `Index` is the position in the list, not the tool's number.
struct MonitorInfo {
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t Left = 0;
  std::int64_t Top = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t LogicalWidth = 0;   // omitted from JSON when 0
  std::int64_t LogicalHeight = 0;  // omitted from JSON when 0
  std::int64_t Hz = 0;
  bool Primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

MonitorInfo MakeMonitor(std::int64_t index, std::string name, std::int64_t left, std::int64_t top,
                        std::int64_t width, std::int64_t height, std::int64_t hz, bool primary);

nlohmann::json ToJSON(const MonitorInfo& m);
nlohmann::json ToJSON(const std::vector<MonitorInfo>& list);

// The largest monitor side and the farthest monitor corner from the desktop's origin that a
// parser lists: X11 and Wayland both keep coordinates well inside these, and the pixel
// arithmetic of pointer injection and the grab's arguments stay far from overflow.
inline constexpr std::int64_t kMaxMonitorSide = 1 << 15;
inline constexpr std::int64_t kMaxMonitorOffset = 1 << 20;

// Each runs its tool (when on PATH) and parses what it prints.
std::vector<MonitorInfo> parseHyprlandMonitors();
std::vector<MonitorInfo> parseGnomeGdctlMonitors();
std::vector<MonitorInfo> parseWlrRandrMonitors();
std::vector<MonitorInfo> parseXrandrMonitors();

// The monitor list from the first tool that fits the desktop, never empty; no cache.
std::vector<MonitorInfo> ListMonitorsFromTools();

// How long a desktop tool may run before it counts as failed: kCaptureDeadline, which tests
// shorten.
std::chrono::milliseconds DesktopToolDeadline();
void SetDesktopToolDeadline(std::chrono::milliseconds d);

// Standard output of a desktop tool run without a shell; nullopt when it is not on PATH, does
// not start, exits with an error, outlives DesktopToolDeadline or prints too much (its group
// is killed then). Standard error is discarded.
std::optional<std::string> RunDesktopTool(const std::string& name,
                                          const std::vector<std::string>& args);

// Nearest integer, halves away from zero.
std::int64_t roundRate(double v);

}  // namespace qrc
