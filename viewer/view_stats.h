#pragma once

// What the command-line viewer makes of the video it gets: which pictures it could decode
// (received with their reference chain whole since a key picture), the longest freeze between
// two of them, the delay from the agent's send stamp, and when to ask for a key picture.
// Plain logic, no clock and no lock of its own: the caller gives the times and holds a lock.

#include <cstdint>
#include <string>
#include <vector>

namespace qrc {

// Arrival minus the packet's 16-bit send stamp (the low bits of the agent's Unix time in ms),
// in -32768..32767 ms; only meaningful when both machines' clocks agree.
int stampDelayMs(std::int64_t arrivedUnixMs, std::uint16_t stamp);

class PictureStats {
 public:
  // One video packet: its header's sequence number and key flag, its arrival (any monotonic
  // millisecond clock) and its delay. True when the picture can be decoded. A gap in the
  // sequence breaks the chain until the next key picture; a picture older than the newest
  // seen (reordered, or repeated) is not shown and changes nothing.
  bool Add(std::uint32_t seq, bool key, std::int64_t arrivedMs, int delayMs);
  // The pictures that follow are another stream's (a new session): its numbers start anew,
  // and its first decodable picture is a key picture. Freezes run on across the change.
  void NewStream() { started_ = false; }
  // A gap was seen and no key picture came since: nothing decodes until one does.
  bool Broken() const { return started_ && !intact_; }

  struct Figures {
    std::uint64_t pictures = 0, decodable = 0, keys = 0, bytes = 0;
    std::int64_t freezeMs = 0;  // the longest time between two decodable pictures
    int delayP50 = 0, delayP99 = 0;
  };
  // The figures since the last call (the freeze still going on at `nowMs` counts), then a new
  // interval begins.
  Figures TakeInterval(std::int64_t nowMs);
  // The whole run's: pictures, decodable, keys, bytes and the longest freeze.
  Figures Total(std::int64_t nowMs) const;

  void AddBytes(std::size_t n) {
    interval_.bytes += n;
    total_.bytes += n;
  }

 private:
  bool started_ = false;
  bool intact_ = false;
  std::uint32_t newest_ = 0;
  bool anyDecodable_ = false;
  std::int64_t lastDecodableMs_ = 0;
  Figures interval_, total_;
  std::vector<int> delays_;
};

// Says when to send "idr": at once when the picture stream breaks, then at most every
// `everyMs` while it stays broken.
class KeyPictureAsker {
 public:
  explicit KeyPictureAsker(std::int64_t everyMs = 500) : everyMs_(everyMs) {}
  bool ShouldAsk(bool broken, std::int64_t nowMs);

 private:
  std::int64_t everyMs_;
  bool asked_ = false;
  std::int64_t lastMs_ = 0;
};

}  // namespace qrc
