#pragma once

// What kvm_link.cpp shares with the folder's tests, beside kvm/kvm_link.h. Other folders never
// include it (cmake/layers.cmake).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/input/kvm_receiver.h"
#include "engine/monitors.h"

namespace qrc {

// The bounds of a monitor list: the union of their rectangles (logical sizes where known).
kvmBounds computeKVMVirtualBounds(const std::vector<MonitorInfo>& monitors);

// Where a crossing by `edge` at fraction `pos` enters `b`; `edge` is normalised in place.
struct KVMEntry {
  std::string edge;
  std::int64_t x = 0, y = 0;
};
KVMEntry kvmEntryPoint(std::string_view edge, double pos, const kvmBounds& b);

}  // namespace qrc
