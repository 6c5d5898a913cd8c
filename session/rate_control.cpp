#include "session/rate_control.h"

namespace qrc {

void RateController::Reset(std::int64_t maxKbps, std::int64_t fps) {
  maxKbps_ = maxKbps;
  current_ = {maxKbps, fps};
}

void RateController::OnSample(const PathSample&) {}

void RateController::OnVideoDropped(std::chrono::steady_clock::time_point) {}

std::optional<RateDecision> RateController::Poll(std::chrono::steady_clock::time_point) {
  return std::nullopt;
}

}  // namespace qrc
