#pragma once

// The pace of a UDP highway's datagrams: a token bucket at a rate a little above what the
// encoder aims at, so that a large picture (a key picture above all) leaves as a
// train of bursts over tens of milliseconds instead of one burst larger than a narrow path's
// queue, while a picture of the mean size leaves at once (pacing it would only add delay).
// It only says how long to wait; the caller (the writer's thread) waits. No clock of its own, so
// tests drive it with made-up times; a lock of its own, since resends, sent by the receiving
// thread without waiting, are charged to the same bucket.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qrc {

class UdpPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // What may leave at once: this much, or 20 ms at the rate if that is more (above one picture
  // interval at 60 frames a second, so only pictures well above the mean wait).
  static constexpr std::size_t kMinBurstBytes = 16 << 10;
  static constexpr std::chrono::milliseconds kBurstTime{20};
  // The longest one reservation is made to wait: a picture far larger than the rate (which
  // the rate control is about to answer) is not held for seconds.
  static constexpr std::chrono::milliseconds kMaxWait{150};

  // A lower rate takes effect this long after it is set: the encoder still runs at the older
  // one until it has started again, and a pace below it would fill the queue in front of it.
  static constexpr std::chrono::milliseconds kLowerAfter{1500};

  // Bits per second; 0 leaves datagrams unpaced (the rate is not known yet).
  void SetRate(std::uint64_t bps, Clock::time_point now);
  std::uint64_t Rate() const;
  // How many bytes may leave in one burst now (at least one datagram's worth is always
  // allowed by the caller).
  std::size_t BurstBytes() const;
  // `bytes` are about to leave: how long to wait first (zero: at once). They are counted as
  // sent once that wait has passed, so the next reservation waits behind them.
  Clock::duration Reserve(std::size_t bytes, Clock::time_point now);
  // `bytes` left without waiting (resends): the next reservations wait for them.
  void Charge(std::size_t bytes, Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  double burstLocked() const;
  void lowerWhenDue(Clock::time_point now);

  mutable std::mutex mu_;
  double bytesPerSecond_ = 0;
  double lower_ = -1;  // a lower rate waiting for its time, else -1
  Clock::time_point lowerAt_{};
  double tokens_ = 0;  // may go below zero: a debt the next reservation waits for
  Clock::time_point at_{};
};

// Sends `count` prepared datagrams on `fd` (blocking), a burst's worth at a time, each burst
// after the wait `pacer` asks for (on the calling thread: the writer's, never a capture
// thread). False when a send failed or `closed` was set meanwhile (the rest stays unsent).
bool sendPaced(int fd, mmsghdr* msgs, std::size_t count, UdpPacer& pacer,
               const std::atomic<bool>& closed);

}  // namespace qrc
