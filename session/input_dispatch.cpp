#include "session/input_dispatch.h"

#include <cmath>

namespace qrc {

std::int64_t asInt(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Injection arrives with the input work; until then the session's permission rules already
// decide what reaches these two, and they drop it.
void dispatchNativeInput(NativeEngine*, const nlohmann::json&, const MonitorInfo&) {}
void dispatchPenInput(NativeEngine*, const nlohmann::json&, const MonitorInfo&) {}

}  // namespace qrc
