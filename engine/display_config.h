#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/monitors.h"

namespace qrc {

// What org.gnome.Mutter.DisplayConfig.GetCurrentState reports, reduced to what the monitor
// list needs. Mutter before 48 has no gdctl; this interface is what gdctl itself reads.
struct DisplayConfigMode {
  std::string id;
  std::int64_t width = 0, height = 0;
  double refresh = 0;
  bool current = false;
};
struct DisplayConfigMonitor {
  std::string connector, product;
  std::vector<DisplayConfigMode> modes;
};
struct DisplayConfigLogical {
  std::int64_t x = 0, y = 0;
  double scale = 1;
  std::uint32_t transform = 0;  // 0 normal, 1 90, 2 180, 3 270, 4..7 the same flipped
  bool primary = false;
  std::vector<std::string> connectors;
};
struct DisplayConfigState {
  std::uint32_t serial = 0;
  std::vector<DisplayConfigMonitor> monitors;
  std::vector<DisplayConfigLogical> logical;
};

// Asks Mutter on the session bus, waiting at most `timeout`; nullopt when there is no bus, no
// Mutter (it is never started for this) or the answer is not of the documented type.
std::optional<DisplayConfigState> queryDisplayConfigState(std::chrono::milliseconds timeout);

// The monitors that are on (part of a logical monitor, with a current mode), in the order of
// the logical monitors, named by connector; virtual monitors included.
std::vector<MonitorInfo> monitorsFromDisplayConfig(const DisplayConfigState& state);

}  // namespace qrc
