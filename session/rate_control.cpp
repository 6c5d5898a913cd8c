#include "session/rate_control.h"

#include <algorithm>
#include <cmath>

namespace qrc {

namespace {
using namespace std::chrono_literals;
constexpr auto kCutHold = 1s;        // between two cuts
constexpr auto kQuietBeforeUp = 4s;  // without a sign of congestion
constexpr auto kBetweenSteps = 1500ms;  // a step up holds this long, quietly, before the next
constexpr auto kDeliveredWindow = 1s;
constexpr auto kMinRttLife = 10s;    // the path's base delay is learnt again this often
constexpr double kCutTo = 0.85;
constexpr double kStepUp = 1.12;
constexpr double kSmallestChange = 0.10;
constexpr std::int32_t kAgeGrowthMs = 40;  // per interval
// Pictures that wait this long on average, twice running, stand in a queue that does not grow
// but does not drain either: the rate is above what the path delivers between its losses (a
// loss-based sender's halved window), and the next loss drops pictures.
constexpr std::int32_t kStandingBacklogMs = 80;
constexpr double kHeavyLoss = 0.10;        // random loss alone is no reason to send less
constexpr auto kCeilingLife = 20s;          // then the path is probed above it again
constexpr double kBelowCeiling = 0.92;
constexpr auto kStartStep = 1s;      // the encoder takes a new rate at most once a second
constexpr double kStartGrowth = 1.5;
constexpr std::int64_t kStartMaxKbps = 6000;
constexpr auto kProbeTime = 500ms;     // before each step of a probed start
constexpr double kProbedGrowth = 1.3;  // a probe adds a third on the wire
// While starting, the first queue along the path is the sign: a round trip above its base by
// this much (or half the base, if more), or a backlog (WS) or one-way delay (UDP) this much
// above its own.
constexpr std::uint32_t kStartRttRiseMs = 20;
constexpr std::int32_t kStartDelayRiseMs = 20;
}  // namespace

std::int64_t RateController::StartKbps(std::int64_t maxKbps) {
  maxKbps = std::max<std::int64_t>(maxKbps, 1);
  return std::min(maxKbps, std::clamp(maxKbps / 4, kFloorKbps, kStartMaxKbps));
}

void RateController::Reset(std::int64_t maxKbps, std::int64_t fps, bool startPhase, bool probe) {
  *this = RateController{};
  probe_ = probe;
  maxKbps_ = std::max<std::int64_t>(maxKbps, 1);
  maxFps_ = std::max<std::int64_t>(fps, 1);
  current_ = {maxKbps_, maxFps_};
  if (startPhase && StartKbps(maxKbps_) < maxKbps_) {
    current_ = {StartKbps(maxKbps_), maxFps_};
    starting_ = true;
  }
}

RateTarget RateController::shaped(std::int64_t kbps) const {
  kbps = std::min(kbps, maxKbps_);
  const std::int64_t floor = std::min(kFloorKbps, maxKbps_);
  // The floor's bits per picture, at the asked rate, then at a half and a quarter of it.
  std::int64_t fps = maxFps_;
  while (fps / 2 >= kMinFps && kbps * maxFps_ < floor * fps) fps /= 2;
  const std::int64_t lowest = (floor * fps + maxFps_ - 1) / maxFps_;
  return {std::max(kbps, lowest), fps};
}

std::uint64_t RateController::recentDelivered(Time now) const {
  std::uint64_t best = 0;
  for (const auto& d : delivered_) {
    if (d.bps && now - d.at <= kDeliveredWindow) best = std::max(best, d.bps);
  }
  return best;
}

// A loss-based sender delivers in a sawtooth: its best moments are no rate to keep to.
std::uint64_t RateController::recentDeliveredMean(Time now) const {
  std::uint64_t sum = 0, n = 0;
  for (const auto& d : delivered_) {
    if (d.bps && now - d.at <= kDeliveredWindow) {
      sum += d.bps;
      ++n;
    }
  }
  return n ? sum / n : 0;
}

void RateController::congestion(Time at, const char* why) {
  lastSign_ = at;
  sign_ = true;
  starting_ = false;
  if (probing_) {
    // The probe's parity made the queue: it stops, and the pictures are not cut.
    probing_ = false;
    ceilingKbps_ = static_cast<std::int64_t>(static_cast<double>(current_.kbps) * kProbedGrowth);
    ceilingAt_ = at;
    return;
  }
  const std::uint64_t delivered = recentDeliveredMean(at);
  // A cut made before the path's rate was known may be followed at once by one that knows it.
  if (cut_ && at - lastCut_ < kCutHold && (cutKnew_ || !delivered)) return;
  const RateTarget from = pending_ ? pending_->target : current_;
  // Signs that follow a cut closely are the old rate's queue draining, not the new rate's.
  if (!ceilingKbps_ || at - ceilingAt_ >= kCeilingLife ||
      (current_.kbps < ceilingKbps_ && (!cut_ || at - lastCut_ >= 2 * kCutHold))) {
    ceilingKbps_ = current_.kbps;
  }
  ceilingAt_ = at;
  auto base = static_cast<double>(from.kbps);
  if (delivered) base = std::min(base, delivered / 1000.0);
  const RateTarget to = shaped(static_cast<std::int64_t>(std::lround(base * kCutTo)));
  if (to.kbps >= from.kbps && to.fps == from.fps) return;  // at the lowest already
  pending_ = RateDecision{to, why};
  cut_ = true;
  cutKnew_ = delivered != 0;
  lastCut_ = at;
}

void RateController::OnSample(const PathSample& s) {
  if (maxKbps_ == 0) return;
  if (s.deliveredBps) {
    delivered_[deliveredNext_] = {s.at, s.deliveredBps};
    deliveredNext_ = (deliveredNext_ + 1) % delivered_.size();
  }
  if (s.rttMs) {
    lastRtt_ = s.rttMs;
    if (!minRtt_ || s.rttMs < minRtt_ || s.at - minRttAt_ > kMinRttLife) {
      minRtt_ = s.rttMs;
      minRttAt_ = s.at;
    }
    // Twice the base delay and more, twice running: a queue builds along the path.
    rttHigh_ = s.rttMs > 2 * minRtt_ + 30 ? rttHigh_ + 1 : 0;
  }
  // A delay above the bound twice running: once is as likely a busy machine's hiccup (the
  // one-way delay includes the agent's and the viewer's own scheduling).
  const std::int32_t delayBound = starting_ ? kStartDelayRiseMs : kAgeGrowthMs;
  delayHigh_ = s.delayTrendMs > delayBound ? delayHigh_ + 1 : 0;
  backlogHigh_ = s.backlogAgeMs > kStandingBacklogMs ? backlogHigh_ + 1 : 0;
  // A probe overruns the path by design when the path cannot take the next step: its first
  // sign ends it, before the queue it makes overflows.
  if (starting_ && (delayHigh_ >= (probing_ ? 1 : 2) ||
                    (s.rttMs && s.rttMs > minRtt_ + std::max(kStartRttRiseMs, minRtt_ / 2)))) {
    congestion(s.at, "a queue forms");
  } else if (delayHigh_ >= 2) {
    congestion(s.at, "the backlog grows");
  } else if (backlogHigh_ >= 2) {
    congestion(s.at, "a backlog stands");
  } else if (rttHigh_ >= 2) {
    congestion(s.at, "the delay grows");
  } else if (s.lossFraction > kHeavyLoss) {
    congestion(s.at, "heavy loss");
  }
}

void RateController::OnVideoDropped(Time at) {
  if (maxKbps_ == 0) return;
  ++dropped_;
  congestion(at, "pictures dropped");
}

std::optional<RateDecision> RateController::Poll(Time now) {
  if (maxKbps_ == 0) return std::nullopt;
  if (starting_ && !pending_ && probe_ && !probing_ && lastChange_ != Time{} &&
      now - lastChange_ >= kStartStep - kProbeTime) {
    probing_ = true;
    probeSince_ = now;
  } else if (starting_ && !pending_ &&
             (lastChange_ == Time{} ||
              (now - lastChange_ >= kStartStep && (!probe_ || now - probeSince_ >= kProbeTime)))) {
    if (lastChange_ == Time{}) {
      lastChange_ = now;  // the start rate holds one step from the first poll
    } else {
      probing_ = false;
      RateTarget to = shaped(static_cast<std::int64_t>(std::ceil(
          static_cast<double>(current_.kbps) * (probe_ ? kProbedGrowth : kStartGrowth))));
      if (maxKbps_ - to.kbps < maxKbps_ * kSmallestChange) to = shaped(maxKbps_);
      if (to.kbps >= maxKbps_) starting_ = false;
      pending_ = RateDecision{to, "starting, no congestion yet"};
    }
  }
  const bool quiet = (!sign_ || now - lastSign_ >= kQuietBeforeUp) &&
                     (lastChange_ == Time{} || now - lastChange_ >= kBetweenSteps);
  if (!pending_ && !starting_ && quiet && (current_.kbps < maxKbps_ || current_.fps < maxFps_)) {
    auto next = static_cast<std::int64_t>(std::ceil(static_cast<double>(current_.kbps) * kStepUp));
    // A step that almost reaches the next frame rate's floor, or the maximum, takes it.
    RateTarget to = shaped(next);
    if (to.fps == current_.fps && to.fps < maxFps_) {
      const RateTarget faster = shaped(static_cast<std::int64_t>(std::ceil(next * 1.05)));
      if (faster.fps > to.fps) to = faster;
    }
    if (maxKbps_ - to.kbps < maxKbps_ * kSmallestChange) to = shaped(maxKbps_);
    if (ceilingKbps_ && now - ceilingAt_ < kCeilingLife) {
      to = shaped(std::min<std::int64_t>(
          to.kbps, static_cast<std::int64_t>(static_cast<double>(ceilingKbps_) * kBelowCeiling)));
    }
    if (to.kbps > current_.kbps || to.fps > current_.fps)
      pending_ = RateDecision{to, "no congestion for a while"};
  }
  if (!pending_) return std::nullopt;
  RateDecision d = std::move(*pending_);
  pending_.reset();
  const double change =
      std::abs(static_cast<double>(d.target.kbps - current_.kbps)) / std::max<std::int64_t>(current_.kbps, 1);
  if (d.target.fps == current_.fps && change < kSmallestChange) return std::nullopt;
  current_ = d.target;
  lastChange_ = now;
  return d;
}

RateFigures RateController::Figures() const {
  RateFigures f;
  Time latest{};
  for (const auto& d : delivered_) latest = std::max(latest, d.at);
  f.deliveredBps = recentDelivered(latest);
  f.rttMs = lastRtt_;
  f.dropped = dropped_;
  return f;
}

}  // namespace qrc
