#pragma once

// The session's rate control: what the path delivered (from the kernel's figures for the
// WebSocket, from the viewer's receiver reports for UDP) in, the bit rate and frame rate the
// encoder should aim at out. Pure: no clock or thread of its own, so tests drive it with made-up
// samples.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/stream_config.h"

namespace qrc {

// What the path did over the last interval, from whichever side measured it. A field left at
// zero is unknown.
struct PathSample {
  std::chrono::steady_clock::time_point at;
  std::uint64_t deliveredBps = 0;  // what reached the viewer, bits per second
  std::uint32_t rttMs = 0;
  double lossFraction = 0;         // share of media datagrams (or TCP segments) lost, 0..1
  std::int32_t delayTrendMs = 0;   // growth of the one-way delay (UDP) or of the backlog's age (WS)
  std::uint64_t queuedBytes = 0;   // waiting below the agent (the kernel's unsent bytes)
};

// A change the encoder should make, and why (for the log).
struct RateDecision {
  RateTarget target;
  std::string reason;
};

class RateController {
 public:
  // `maxKbps` and `fps` are the viewer's asked maximum (the capture record's).
  void Reset(std::int64_t maxKbps, std::int64_t fps);
  void OnSample(const PathSample& s);
  // The sender dropped a picture for want of room.
  void OnVideoDropped(std::chrono::steady_clock::time_point at);
  // A change to apply now, if any.
  std::optional<RateDecision> Poll(std::chrono::steady_clock::time_point now);
  RateTarget Current() const { return current_; }

 private:
  RateTarget current_;
  std::int64_t maxKbps_ = 0;
};

}  // namespace qrc
