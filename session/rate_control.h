#pragma once

// The session's rate control: what the path delivered (from the kernel's figures for the
// WebSocket, from the viewer's receiver reports for UDP) in, the bit rate and frame rate the
// encoder should aim at out. Pure: no clock or thread of its own, so tests drive it with made-up
// samples.

#include <array>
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
  std::int32_t backlogAgeMs = 0;   // how long the media written meanwhile had waited (WS), mean
  std::uint64_t queuedBytes = 0;   // waiting below the agent (the kernel's unsent bytes)
};

// A change the encoder should make, and why (for the log).
struct RateDecision {
  RateTarget target;
  std::string reason;
};

// What the log says about the path now and then.
struct RateFigures {
  std::uint64_t deliveredBps = 0;  // the recent best of what the path delivered, 0 unknown
  std::uint32_t rttMs = 0;         // the latest, 0 unknown
  std::uint64_t dropped = 0;       // pictures dropped since the last Reset
};

// Down fast, up carefully. A sign of congestion (pictures dropped for want of room, a backlog
// whose age grows or that stands at 80 ms, a delay that has more than doubled, heavy loss)
// takes the bit rate at once to 85 % of what the path delivered over the last second, on
// average (a loss-based sender's best moments are the top of its sawtooth); another cut waits
// a second, so that pictures encoded at the old rate do not cut it twice. Only after 4 s
// without any sign does it rise, by 12 % a step every 1.5 s while no sign comes, never above
// the asked maximum. Changes under 10 % are not made: some encoders change rate by restarting. Below the floor (1.5 Mbit/s at the asked frame rate, the same bits per
// picture at lower ones) the frame rate halves (60, 30, 15) before the bit rate goes lower,
// and it comes back first as the bit rate climbs.
//
// A start phase, when asked for: the path is not known yet, so the encoder starts at a
// moderate rate and climbs fast (by half again each second) while the path shows no sign; the
// first sign ends the phase with the usual cut, and from there on it climbs carefully. While
// starting, a queue that only begins to form is a sign already (a round trip 20 ms, or half
// again, above its base; a backlog or one-way delay 20 ms above its own).
//
// A probe, when asked for (a UDP path whose viewer takes extra parity): each step of the start
// phase is tried first. For half a second before it the highway sends parity for a third more
// on the wire (Probing()); a sign meanwhile (the first delay above its bound, not the second:
// the probe overruns the path by design) ends the phase without a cut (the parity stops at
// once, and the pictures were not the excess), and steps up stay below the probed rate for a
// while; else the step is made, by three tenths (what the probe showed the path takes).
class RateController {
 public:
  static constexpr std::int64_t kFloorKbps = 1500;
  static constexpr std::int64_t kMinFps = 15;

  // `maxKbps` and `fps` are the viewer's asked maximum (the capture record's). With
  // `startPhase`, Current() is the start rate (StartKbps), else the maximum.
  void Reset(std::int64_t maxKbps, std::int64_t fps, bool startPhase = false, bool probe = false);
  // The rate a start phase begins at: a quarter of the maximum, between the floor and 6 Mbit/s.
  static std::int64_t StartKbps(std::int64_t maxKbps);
  bool Starting() const { return starting_; }
  // The path is being probed: extra parity should go out now.
  bool Probing() const { return probing_; }
  void OnSample(const PathSample& s);
  // The sender dropped a picture for want of room.
  void OnVideoDropped(std::chrono::steady_clock::time_point at);
  // A change to apply now, if any.
  std::optional<RateDecision> Poll(std::chrono::steady_clock::time_point now);
  RateTarget Current() const { return current_; }
  RateFigures Figures() const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  void congestion(Time at, const char* why);
  // The frame rate that goes with `kbps`, and `kbps` kept at or above the lowest floor.
  RateTarget shaped(std::int64_t kbps) const;
  std::uint64_t recentDelivered(Time now) const;
  std::uint64_t recentDeliveredMean(Time now) const;

  RateTarget current_;
  std::int64_t maxKbps_ = 0;
  std::int64_t maxFps_ = 0;
  std::optional<RateDecision> pending_;
  Time lastCut_{}, lastSign_{}, lastChange_{};
  bool cut_ = false, cutKnew_ = false, sign_ = false;
  struct Delivered {
    Time at{};
    std::uint64_t bps = 0;
  };
  std::array<Delivered, 8> delivered_{};
  std::size_t deliveredNext_ = 0;
  std::uint32_t minRtt_ = 0;
  Time minRttAt_{};
  std::uint32_t lastRtt_ = 0;
  int rttHigh_ = 0;
  int delayHigh_ = 0;
  int backlogHigh_ = 0;
  std::uint64_t dropped_ = 0;
  // The rate that was being sent when the path last showed congestion: steps up stay below
  // it for a while, so that the rate does not climb back into the same queue.
  std::int64_t ceilingKbps_ = 0;
  Time ceilingAt_{};
  bool starting_ = false;
  bool probe_ = false, probing_ = false;
  Time probeSince_{};
};

}  // namespace qrc
