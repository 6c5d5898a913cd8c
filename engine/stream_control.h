#pragma once

// What a running video stream is asked while it runs: a key picture, a new rate. The session
// asks on any thread; the stream's capture path takes the requests on its own thread, woken
// through a descriptor it polls beside its encoder's output.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "engine/stream_config.h"

namespace qrc {

// Bounds of a rate a running stream takes (kbit/s); the record's own rate is 2..80 Mbit/s.
inline constexpr std::int64_t kMinRateKbps = 100;
inline constexpr std::int64_t kMaxRateKbps = 80000;
// A rate as a path applies it: kbps within the bounds above, fps 0 (keep) or 15..120.
RateTarget clampRateTarget(RateTarget t);

class StreamControl {
 public:
  StreamControl();
  StreamControl(const StreamControl&) = delete;
  StreamControl& operator=(const StreamControl&) = delete;

  void RequestKey();
  // The latest target wins over one not yet taken.
  void SetRate(RateTarget t);

  // Readable while requests wait to be taken; -1 if the descriptor could not be made (the
  // requests are then only seen when the path looks by itself).
  int WakeFd() const { return wake_.Get(); }

  struct Requests {
    bool key = false;
    std::optional<RateTarget> rate;  // clamped
    bool Empty() const { return !key && !rate; }
  };
  // What was asked since the last call; the descriptor is no longer readable.
  Requests Take();

 private:
  void wake();
  std::mutex mu_;
  Requests pending_;
  UniqueFd wake_;
};

// The command lines a Wayland stream helper reads on its standard input beside the input
// events: "key" and "rate <kbps> <fps>" (decimal digits, kbps within the bounds, fps 0 or
// 15..120). Nothing else is ever written to a helper as a command.
std::string keyCommandLine();
std::string rateCommandLine(RateTarget t);  // t is clamped first
bool isStreamCommandLine(std::string_view line);

// Writes one command line and its newline to a non-blocking pipe in a single write (atomic, as
// it is far below PIPE_BUF), or drops it whole when the pipe has no room. False when dropped or
// refused (not a command line).
bool WriteStreamCommand(int fd, std::string_view line);

// Turns requests into helper command lines, at most one batch per `gap`: what is asked sooner
// is held, the newest rate over an older one, and sent once the gap has passed, the rate before
// the key request (a helper whose encoder takes a rate while it runs still owes the key
// picture; one that restarts for the rate ignores a key line its restart serves).
class CommandPacer {
 public:
  static constexpr auto kKeyGap = std::chrono::milliseconds(250);
  using Clock = std::chrono::steady_clock;
  explicit CommandPacer(std::chrono::milliseconds keyGap = kKeyGap) : gap_(keyGap) {}
  // Lines to write now, given what was taken.
  std::vector<std::string> Lines(const StreamControl::Requests& r, Clock::time_point now);
  // When a held key request falls due, if one is held.
  std::optional<Clock::time_point> Due() const;

 private:
  std::chrono::milliseconds gap_;
  std::optional<Clock::time_point> lastSent_;
  bool heldKey_ = false;
  std::optional<RateTarget> heldRate_;
};

}  // namespace qrc
