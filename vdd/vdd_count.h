#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/status.h"
#include "engine/engine_linux.h"
#include "vdd/gnome_vdd_daemon.h"
#include "vdd/vdd_linux.h"

namespace qrc {

struct DesiredVDDMode {
  std::int64_t width = 1920;
  std::int64_t height = 1080;
  bool portrait = false;
  bool operator==(const DesiredVDDMode&) const = default;
};

void SetVirtualDisplayDesiredMode(std::int64_t width, std::int64_t height, bool portrait);
DesiredVDDMode getDesiredVDDMode();

// The one lock around every change of virtual displays and every daemon call.
std::mutex& VddOperationMutex();
// That lock if it can be had within `wait`, else not owned: for the shutdown, which must not
// wait for a change that does not end.
std::unique_lock<std::mutex> TryLockVddOperations(std::chrono::milliseconds wait);

// The state after a change comes with its outcome, failed or not.
struct VDDResult {
  VDDStatus status;  // always filled: the state after the attempt
  Status change;     // failed when the displays could not be brought to the count
};

// Brings the number of virtual displays to `count` on the provider the desktop offers.
VDDResult SetVirtualDisplayCount(std::int64_t count, NativeEngine* engine);
// Stores the wanted size and, on GNOME, resizes the newest virtual monitor to it.
bool ConfigureVirtualDisplayMode(std::int64_t width, std::int64_t height, bool portrait,
                                 NativeEngine* engine);

// Seconds to let a compositor settle after a change; tests make them short.
struct VDDSettleTimes {
  std::chrono::milliseconds gnome{250}, wayland{350}, x11{350}, configure{200};
};
void setVDDSettleTimes(VDDSettleTimes t);

}  // namespace qrc
